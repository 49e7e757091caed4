#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orlavex {

/// An argument vector: the program first, then its arguments, handed over one for one.
using argv = std::vector<std::string>;

/// Why a command failed; kind and details stay retrievable, not only the text.
enum class causeKind {
  notFound,           ///< no directory on PATH holds the program
  relativeDirectory,  ///< the first PATH entry holding the program is relative or empty
  noCommand,          ///< the program name is empty
  startRefused,       ///< the system refused to start the program
  exitStatus,         ///< the process exited with a non-zero status
  signaled,           ///< the process was ended by a signal
  digestMismatch,     ///< a downloaded installer differs from its expected digest
  io,                 ///< a file or wait operation of the runner itself failed
};

/// A command's failure. `code` is the exit status, the signal number or the errno.
struct cause {
  causeKind kind;
  int code = 0;
  bool coreDumped = false;
  std::string text;
};

/// Where a started process's standard streams come from, when not the defaults.
struct processIo {
  /// Standard input; -1 means "/dev/null".
  int stdinFd = -1;
  /// Standard output; -1 means the pipe that also carries standard error.
  int stdoutFd = -1;
};

/// The outcome of a program lookup: the path to start, or why there is none.
struct lookup {
  std::string path;
  std::optional<cause> err;
};

/// Finds `name` on the search path `searchPath` (a PATH value, null for unset). A name
/// holding "/" comes back unchanged.
lookup lookPath(const std::string& name, const char* searchPath);

/// The environment a child gets from `env` (a null-terminated list of "name=value"):
/// every name once, with its last value, at the position of its last occurrence.
std::vector<std::string> childEnvironment(const char* const* env);

/// The failure that a wait status of an ended child stands for, or none for exit status 0.
std::optional<cause> waitStatusCause(int status);

/// Runs `args` as a process with the process's whole environment, waits until it has
/// ended and its output pipe is closed by every holder, and drops the output. None on
/// success.
std::optional<cause> runProcess(const argv& args, processIo io = {});

}  // namespace orlavex
