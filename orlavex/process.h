#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orlavex {

/// An argument vector: the program first, then its arguments, handed over one for one.
using argv = std::vector<std::string>;

/// Where a started process's standard streams come from; -1 means "/dev/null".
struct processIo {
  /// Standard input, read from its current offset (a sealed script, say).
  int stdinFd = -1;
  /// Standard output.
  int stdoutFd = -1;
  /// Standard error.
  int stderrFd = -1;
};

/// The path to start for `name`, found on the search path `searchPath` (a PATH value, null
/// for unset), or why there is none (notFound, relativeDirectory). A name holding "/" comes
/// back unchanged.
base::Result<std::string> lookPath(const std::string& name, const char* searchPath);

/// The environment a child gets from `env` (a null-terminated list of "name=value"):
/// every name once, with its last value, at the position of its last occurrence.
std::vector<std::string> childEnvironment(const char* const* env);

/// What a command gets on top of `env` (from childEnvironment) so that nothing it runs
/// waits for an answer: apt and dpkg unattended, conffiles kept where the administrator
/// changed them, a package lock waited for. A name the administrator set keeps its value;
/// an APT_CONFIG of theirs is read by the one given (`aptConfig`, the path a command opens
/// it by) through an include. Appended in this order: DEBIAN_FRONTEND, DPKG_FORCE,
/// UCF_FORCE_CONFFOLD, APT_CONFIG.
std::vector<std::string> unattendedEnvironment(std::vector<std::string> env,
                                               const std::string& aptConfig);

/// The text of the apt configuration that commands read: the lock waits, and an include of
/// the administrator's own APT_CONFIG file `theirs` (empty for none).
std::string aptConfigText(const std::string& theirs);

/// One line of the environment that commands get beyond the tool's own, for the log.
std::string unattendedSummary();

/// The failure that a wait status of an ended child stands for (exitStatus, signaled), or
/// success for exit status 0.
base::Result<> checkWaitStatus(int status);

/// Runs `args` as a process with the process's whole environment (and what
/// unattendedEnvironment adds) in a session of its own, without a controlling terminal, and
/// waits until it has ended; a failure to start it, or its ending other than with exit
/// status 0, is the error.
base::Result<> runProcess(const argv& args, processIo io = {});

/// Notes which signals the tool was started with ignored, which its commands keep
/// ignored, then puts SIGCHLD at its default (so that waiting for children works however
/// the tool was started) and ignores SIGPIPE for the tool itself. Call once at start-up,
/// before any thread or signal handler exists.
void takeStartSignals();

}  // namespace orlavex
