#pragma once

#include <string>

namespace orlavex {

/// The download settings of the plan: four endpoints (scheme and host, no trailing slash)
/// and the three installer digests (64 hexadecimal digits).
struct settings {
  std::string caddyRepoEndpoint;
  std::string ohMyZshInstallerEndpoint;
  std::string denoInstallerEndpoint;
  std::string bunInstallerEndpoint;
  std::string ohMyZshInstallerSha256;
  std::string denoInstallerSha256;
  std::string bunInstallerSha256;
};

/// The settings compiled into this binary.
const settings& builtInSettings();

/// Where a run keeps what it did: the log file and the state folder. Relative paths are
/// taken relative to the working directory.
struct recordPaths {
  std::string logFile;
  std::string stateDir;
};

/// The record paths compiled into this binary.
recordPaths builtInRecordPaths();

/// The version this binary was built as.
const char* builtInVersion();

}  // namespace orlavex
