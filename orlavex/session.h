#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orlavex/journal.h"
#include "orlavex/lockwait.h"
#include "orlavex/plan.h"
#include "orlavex/runlog.h"
#include "orlavex/runner.h"
#include "orlavex/settings.h"
#include "term/command.h"

namespace orlavex {

/// One run of a plan with its records: the state file says which commands earlier runs
/// finished, so they are skipped, and the log gets every command, its output and its end.
class session {
 public:
  /// Opens the log and the state folder for `plan` (which must outlive the session) and
  /// writes the run's header: `version`, the endpoints and digests of `s`, the state.
  /// Before each command it waits while another apt holds `listsLock`.
  static base::Result<std::unique_ptr<session>> open(const std::vector<step>& plan,
                                                     const settings& s,
                                                     const recordPaths& paths,
                                                     const std::string& version,
                                                     std::string listsLock = kAptListsLock);

  /// How many steps from the plan's start earlier runs finished whole.
  int64_t stepsDone() const;

  /// Runs step `index` now, on the calling thread: its commands done in an earlier run are
  /// only logged as such, every other one runs with its output in the log and, once it has
  /// succeeded, is recorded in the state file; stops at the first failure.
  stepDoneMsg perform(int64_t index);

  /// The loop command for step `index`; the session must outlive it.
  term::Cmd stepCommand(int64_t index);

  /// What the administrator reads after the final screen when a command failed: the
  /// command, the last lines of its output and the log's path. Empty otherwise.
  std::string failureReport() const;

  /// Ends the run's part of the log with how it ended.
  void noteEnd(const std::string& how) const;

 private:
  struct failure {
    size_t step = 0, command = 0;  // counted from 1
    std::string name, text, cause;
    std::vector<std::string> lastLines;
  };

  session(const std::vector<step>& plan, runLog log, journal state, std::vector<size_t> offsets,
          std::string listsLock)
      : plan_(plan), log_(std::move(log)), state_(std::move(state)), offsets_(std::move(offsets)),
        listsLock_(std::move(listsLock)) {}

  void waitForAptLists(const std::string& where) const;

  const std::vector<step>& plan_;
  runLog log_;
  journal state_;
  std::vector<size_t> offsets_;  // the position of each step's first command in the plan
  std::string listsLock_;
  mutable std::mutex mu_;        // guards failed_: set on a step's thread, read at the end
  std::optional<failure> failed_;
};

/// The text by which the state file knows a command: its argument vector as a shell reads
/// it, or for an installer its URL and digest setting.
std::string commandText(const stepCommand& c);

}  // namespace orlavex
