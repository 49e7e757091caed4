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

}  // namespace orlavex
