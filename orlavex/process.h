#pragma once

#include <optional>
#include <string>
#include <string_view>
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
  tooLarge,           ///< a downloaded installer is larger than the runner reads
  io,                 ///< a file or wait operation of the runner itself failed
};

/// A command's failure. `code` is the exit status, the signal number or the errno.
struct cause {
  causeKind kind;
  int code = 0;
  bool coreDumped = false;
  std::string text;
};

/// Where a started process's standard streams come from, when not the null device.
struct processIo {
  /// Text fed to standard input through a pipe, from memory; none means "/dev/null".
  std::optional<std::string_view> stdinText = std::nullopt;
  /// Standard output; -1 means "/dev/null". Standard error is always "/dev/null".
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

/// Runs `args` as a process with the process's whole environment and waits until it has
/// ended. None on success.
std::optional<cause> runProcess(const argv& args, processIo io = {});

/// Notes which signals the tool was started with ignored, which its commands keep
/// ignored, then puts SIGCHLD at its default (so that waiting for children works however
/// the tool was started) and ignores SIGPIPE for the tool itself. Call once at start-up,
/// before any thread or signal handler exists.
void takeStartSignals();

}  // namespace orlavex
