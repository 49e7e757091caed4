/*
 * Holds what a successful run should leave behind, in two forms: the commands logged, in order,
 * and the rows of the final screen. The step names feed the screen rows, while the command records
 * are listed separately, so a change to a step may need both. Endpoints are a parameter of the
 * records, which lets one list serve variants with different download addresses.
 */
#include "tests/e2e/expected.h"

#include <algorithm>

#include "tests/e2e/harness.h"

namespace e2e {

namespace {

const char kOhMyZshPath[] = "/ohmyzsh/ohmyzsh/master/tools/install.sh";

}  // namespace

const std::vector<std::string>& stepNames() {
  static const std::vector<std::string> names = {
      "Configuring needrestart",          "Setting timezone to US Pacific",
      "Updating and upgrading packages",  "Installing packages (eza, unzip)",
      "Installing Caddy",                 "Installing zsh/ohmyzsh",
      "Installing Deno",                  "Installing Bun",
      "Cleaning up packages",
  };
  return names;
}

// Written out by hand from the plan rather than taken from the program's own table, so a
// wrong table shows up here.
std::vector<record> planRecords(const std::string& ep) {
  const std::string conf = "/etc/needrestart/needrestart.conf";
  // The installer's whole text is an argument of the sh -c record below, so it is read from the
  // same fixture folder and has to match byte for byte.
  const std::string ohMyZsh = slurp(fixtureRoot() + "/www" + kOhMyZshPath);
  // Order counts, also within a step. After sh -c and its script, the next argument becomes the
  // script's name and the ones after it its parameters, which is why an empty string stands before
  // --unattended.
  return {
      {"sed", "-i", R"(s/#\$nrconf{kernelhints} = -1;/\$nrconf{kernelhints} = -1;/g)", conf},
      {"sed", "-i", R"(/#\$nrconf{restart} = 'i';/s/.*/\$nrconf{restart} = 'a';/)", conf},
      {"ln", "-fs", "/usr/share/zoneinfo/US/Pacific", "/etc/localtime"},
      {"dpkg-reconfigure", "-f", "noninteractive", "tzdata"},
      {"sh", "-c", "apt update && apt upgrade -y"},
      {"apt", "install", "eza", "unzip", "-y"},
      {"apt", "install", "debian-keyring", "debian-archive-keyring", "apt-transport-https",
       "curl", "-y"},
      {"sh", "-c",
       "curl -1sLf \"" + ep +
           "/public/caddy/stable/gpg.key\" | gpg --batch --yes --dearmor -o "
           "/usr/share/keyrings/caddy-stable-archive-keyring.gpg"},
      {"sh", "-c",
       "curl -1sLf \"" + ep +
           "/public/caddy/stable/debian.deb.txt\" | tee /etc/apt/sources.list.d/caddy-stable.list"},
      {"apt", "update", "-y"},
      {"apt", "install", "caddy", "-y"},
      {"apt", "install", "zsh", "-y"},
      {"curl", "-fsSL", ep + kOhMyZshPath},
      {"sh", "-c", ohMyZsh, "", "--unattended"},
      // The installer itself: the shell it ran under, its script name, its arguments.
      {"installer:ohmyzsh", "sh", "", "--unattended"},
      {"sh", "-c", "command -v zsh | tee -a /etc/shells"},
      {"sh", "-c", "chsh -s $(which zsh) $USER"},
      {"curl", "-fsSL", ep + "/install.sh"},
      {"sh"},
      {"installer:deno", "sh", "/bin/sh"},
      {"curl", "-fsSL", ep + "/install"},
      {"bash"},
      {"installer:bun", "bash", "/bin/bash"},
      {"apt", "autoremove", "-y"},
  };
}

std::vector<record> firstRecords(size_t n, const std::string& ep) {
  std::vector<record> all = planRecords(ep);
  // Without the min, an n beyond the end would pad the list with empty records. For n = 2 the two
  // sed runs remain.
  all.resize(std::min(n, all.size()));
  return all;
}

std::string repeat(const std::string& glyph, int n) {
  std::string out;
  // A count of zero or less gives an empty string.
  for (int i = 0; i < n; ++i) out += glyph;
  return out;
}

std::vector<std::string> successRows(int cols, int cells) {
  // The second row is ten blanks, as wide as the title: 2 columns for the sign, 1 for the space
  // and 7 for the word.
  std::vector<std::string> rows = {"\u26a1 Orlavex", std::string(10, ' ')};
  for (const std::string& name : stepNames()) rows.push_back("  \u2713 " + name);
  rows.push_back("");
  rows.push_back("  " + repeat("\u2588", cells) + " 100%  9/9");
  rows.push_back("");
  rows.push_back("  Setup complete! You should reboot now.");
  // Cutting comes last, so it applies to every row alike: at 10 columns "  ✓ Installing Deno"
  // becomes "  ✓ Instal".
  for (std::string& r : rows) r = cutToColumns(r, cols);
  return rows;
}

const std::vector<int>& gradientEntries() {
  static const std::vector<int> entries = {62, 98, 134, 135, 171, 207};
  return entries;
}

}  // namespace e2e
