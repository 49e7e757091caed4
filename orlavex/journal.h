#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sys.h"

namespace orlavex {

/// The name of the state file inside the state folder.
inline constexpr char kStateFileName[] = "state";

/// The state file: which commands of the plan earlier runs finished, so that a run started
/// again goes on from the first command not done. It holds one line per command, "S.C
/// text" (step and command counted from 1), the plan's commands in order up to the last one
/// that succeeded. It is replaced whole on every change (written beside it, flushed to
/// disk, renamed over it), so a crash or a power loss leaves the old record or the new one,
/// never a torn one.
class journal {
 public:
  /// Opens the state folder `dir` (made 0700 when missing; refused when it is a symbolic
  /// link, not a folder, or not the tool's user's) and reads its state file against `keys`,
  /// the record line of each command of the plan in order.
  static base::Result<journal> open(const std::string& dir, std::vector<std::string> keys);

  /// The position in `keys` of the first command not recorded: every command before it
  /// is recorded done, and everything from it on runs. keys.size() when all are done.
  size_t firstToRun() const { return firstToRun_; }

  /// Records the commands up to and including position `done` as finished: the plan's
  /// prefix, so a changed command and everything after it run again.
  base::Result<> record(size_t done);

  /// The state file's path, for what the tool tells the administrator.
  std::string path() const { return dirPath_ + "/" + kStateFileName; }

  /// The record line of a command: its place and text, on one line.
  static std::string recordLine(size_t step, size_t command, const std::string& text);

 private:
  journal(base::Fd dir, std::string dirPath, std::vector<std::string> keys, size_t first)
      : dir_(std::move(dir)), dirPath_(std::move(dirPath)), keys_(std::move(keys)),
        firstToRun_(first) {}

  base::Fd dir_;
  std::string dirPath_;
  std::vector<std::string> keys_;
  size_t firstToRun_ = 0;
};

}  // namespace orlavex
