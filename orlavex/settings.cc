/*
 * Hands out the configured constants as the download settings, the record paths and the version.
 */
#include "orlavex/settings.h"

#include "orlavex/builtin_settings.h"

namespace orlavex {

const settings& builtInSettings() {
  // Filled by position, so the order must follow the fields of settings; built once, on the first
  // call.
  static const settings s{
      configured::caddyRepoEndpoint,      configured::ohMyZshInstallerEndpoint,
      configured::denoInstallerEndpoint,  configured::bunInstallerEndpoint,
      configured::ohMyZshInstallerSha256, configured::denoInstallerSha256,
      configured::bunInstallerSha256,
  };
  return s;
}

recordPaths builtInRecordPaths() { return {configured::logFile, configured::stateDir}; }

const char* builtInVersion() { return configured::version; }

}  // namespace orlavex
