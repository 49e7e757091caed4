#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orlavex {

/// An argument vector: the program first, then its arguments, handed over one for one.
using argv = std::vector<std::string>;

/// Where a started process's standard streams come from, when not the null device.
struct processIo {
  /// Text fed to standard input through a pipe, from memory; none means "/dev/null".
  std::optional<std::string_view> stdinText = std::nullopt;
  /// Standard output; -1 means "/dev/null". Standard error is always "/dev/null".
  int stdoutFd = -1;
};

/// The path to start for `name`, found on the search path `searchPath` (a PATH value, null
/// for unset), or why there is none (notFound, relativeDirectory). A name holding "/" comes
/// back unchanged.
base::Result<std::string> lookPath(const std::string& name, const char* searchPath);

/// The environment a child gets from `env` (a null-terminated list of "name=value"):
/// every name once, with its last value, at the position of its last occurrence.
std::vector<std::string> childEnvironment(const char* const* env);

/// The failure that a wait status of an ended child stands for (exitStatus, signaled), or
/// success for exit status 0.
base::Result<> checkWaitStatus(int status);

/// Runs `args` as a process with the process's whole environment and waits until it has
/// ended; a failure to start it, or its ending other than with exit status 0, is the error.
base::Result<> runProcess(const argv& args, processIo io = {});

/// Notes which signals the tool was started with ignored, which its commands keep
/// ignored, then puts SIGCHLD at its default (so that waiting for children works however
/// the tool was started) and ignores SIGPIPE for the tool itself. Call once at start-up,
/// before any thread or signal handler exists.
void takeStartSignals();

}  // namespace orlavex
