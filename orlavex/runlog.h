#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sys.h"

namespace orlavex {

/// The log that every run appends to: a header per run, then each command's place, argument
/// vector, times and result, with everything it wrote to standard output and error in
/// between, as written. Commands write into it themselves, so a step left running after
/// the tool has ended still finishes and its output still lands.
class runLog {
 public:
  /// Opens `path` for appending: made 0640, owned by root and the adm group, when missing;
  /// refused when it is a symbolic link or anything but a regular file.
  static base::Result<runLog> open(const std::string& path);

  /// Appends `text` as it is.
  void append(std::string_view text) const;
  /// The descriptor that commands get as standard output and error.
  int fd() const { return fd_.get(); }
  /// The log's length now.
  off_t end() const;
  /// Up to `count` last lines of the bytes between `from` and `to`, read back from the log
  /// (at most its last 64 KiB).
  std::vector<std::string> lastLines(off_t from, off_t to, size_t count) const;
  /// The path it was opened by.
  const std::string& path() const { return path_; }

 private:
  runLog(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::Fd fd_;
  std::string path_;
};

/// `args` as a shell would read them back: a word that needs no quoting as it is, any
/// other between single quotes, one with control characters in $'...' with escapes. One
/// line, whatever the arguments hold.
std::string quoteArgs(const std::vector<std::string>& args);

/// `text` safe to write to a terminal: control characters and escape sequences shown
/// escaped (\r, \t, \e, \xNN), and bytes that are not UTF-8 as \xNN; printable text,
/// UTF-8 included, as it is.
std::string printable(std::string_view text);

/// The last `count` lines of `text`; a line feed at its very end ends the last line rather
/// than starting an empty one.
std::vector<std::string> lastLinesOf(std::string_view text, size_t count);

/// The local time `seconds` (since the epoch) as "2026-12-19 04:40:00 -0800".
std::string localTimeText(time_t seconds);

}  // namespace orlavex
