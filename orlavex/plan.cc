/*
 * Builds the ordered list of setup steps as plain data; nothing is run here. Download addresses
 * and installer digests come from the settings passed in, while the other commands are fixed text.
 * A caller can build a plan from its own settings or use the shared one made from the built-in
 * settings.
 */
#include "orlavex/plan.h"

namespace orlavex {

namespace {

// The quotes around the URL keep the shell from splitting or globbing it.
std::string curlInto(const std::string& url, const std::string& tail) {
  // With `-f` an HTTP error gives no page as output, and `-L` follows redirects. `tail` goes after
  // the closing quote, so its pipe is seen by the shell.
  std::string s = "curl -1sLf ";
  s += '"';
  s += url;
  s += '"';
  s += tail;
  return s;
}

}  // namespace

// Order matters: the Caddy step installs curl before using it, and writes the key and source list
// before `apt update` and the install. Arguments are handed over one for one, so commands needing
// `&&`, a pipe or `$` expansion go through `sh -c`.
std::vector<step> makeSteps(const settings& s) {
  const std::string conf = "/etc/needrestart/needrestart.conf";
  return {
      {"Configuring needrestart",
       {argv{"sed", "-i", R"(s/#\$nrconf{kernelhints} = -1;/\$nrconf{kernelhints} = -1;/g)", conf},
        argv{"sed", "-i", R"(/#\$nrconf{restart} = 'i';/s/.*/\$nrconf{restart} = 'a';/)", conf}}},
      {"Setting timezone to US Pacific",
       {argv{"ln", "-fs", "/usr/share/zoneinfo/US/Pacific", "/etc/localtime"},
        argv{"dpkg-reconfigure", "-f", "noninteractive", "tzdata"}}},
      {"Updating and upgrading packages", {argv{"sh", "-c", "apt update && apt upgrade -y"}}},
      {"Installing packages (eza, unzip)", {argv{"apt", "install", "eza", "unzip", "-y"}}},
      {"Installing Caddy",
       {argv{"apt", "install", "debian-keyring", "debian-archive-keyring", "apt-transport-https",
             "curl", "-y"},
        argv{"sh", "-c",
             curlInto(s.caddyRepoEndpoint + "/public/caddy/stable/gpg.key",
                      " | gpg --batch --yes --dearmor -o /usr/share/keyrings/caddy-stable-archive-keyring.gpg")},
        argv{"sh", "-c",
             curlInto(s.caddyRepoEndpoint + "/public/caddy/stable/debian.deb.txt",
                      " | tee /etc/apt/sources.list.d/caddy-stable.list")},
        argv{"apt", "update", "-y"}, argv{"apt", "install", "caddy", "-y"}}},
      {"Installing zsh/ohmyzsh",
       {argv{"apt", "install", "zsh", "-y"},
        installerRun{s.ohMyZshInstallerEndpoint + "/ohmyzsh/ohmyzsh/master/tools/install.sh",
                     s.ohMyZshInstallerSha256, "sh", scriptDelivery::commandString, "",
                     {"--unattended"}},
        argv{"sh", "-c", "command -v zsh | tee -a /etc/shells"},
        argv{"sh", "-c", "chsh -s $(which zsh) $USER"}}},
      {"Installing Deno",
       {installerRun{s.denoInstallerEndpoint + "/install.sh", s.denoInstallerSha256, "sh",
                     scriptDelivery::standardInput, "", {}}}},
      {"Installing Bun",
       {installerRun{s.bunInstallerEndpoint + "/install", s.bunInstallerSha256, "bash",
                     scriptDelivery::standardInput, "", {}}}},
      {"Cleaning up packages", {argv{"apt", "autoremove", "-y"}}},
  };
}

const std::vector<step>& steps() {
  // Built on the first call; later calls return the same object, so references to its steps stay
  // valid while the program runs.
  static const std::vector<step> plan = makeSteps(builtInSettings());
  return plan;
}

}  // namespace orlavex
