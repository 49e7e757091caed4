#include "orlavex/settings.h"

namespace orlavex {

const settings& builtInSettings() {
  static const settings s{
      ORLAVEX_CADDY_REPO_ENDPOINT,      ORLAVEX_OHMYZSH_INSTALLER_ENDPOINT,
      ORLAVEX_DENO_INSTALLER_ENDPOINT,  ORLAVEX_BUN_INSTALLER_ENDPOINT,
      ORLAVEX_OHMYZSH_INSTALLER_SHA256, ORLAVEX_DENO_INSTALLER_SHA256,
      ORLAVEX_BUN_INSTALLER_SHA256,
  };
  return s;
}

}  // namespace orlavex
