/*
 * Checks the setup plan as data, running no command and downloading nothing. One test builds a
 * plan from made-up settings and compares it piece by piece with a list written out in full; the
 * other checks that the shared plan is built once and from the built-in settings.
 */
#include "orlavex/plan.h"

#include <gtest/gtest.h>

namespace orlavex {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's own
// namespace, outside the unnamed one below. It makes a failed comparison show the fields by name
// of form rather than as raw bytes.
void PrintTo(const installerRun& r, std::ostream* os) {
  *os << "installerRun{" << r.url << ", " << r.sha256 << ", " << r.shell << ", "
      << (r.form == scriptDelivery::commandString ? "commandString" : "standardInput") << ", \""
      << r.scriptName << "\", " << ::testing::PrintToString(r.scriptArgs) << "}";
}

namespace {

// Every value differs, so a step that takes another installer's endpoint or digest fails the
// comparison. The values are positional: four endpoints, then the three digests, each 64
// characters long like a SHA-256 in hex.
settings distinct() {
  return {"https://caddy.test", "https://omz.test", "https://deno.test", "https://bun.test",
          std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
}

TEST(Plan, NineStepsExactly) {
  const std::string conf = "/etc/needrestart/needrestart.conf";
  // Spelled out without the plan's own helper for curl commands, so a slip in its quoting or
  // spacing shows up here.
  const std::vector<step> want = {
      {"Configuring needrestart",
       {argv{"sed", "-i", "s/#\\$nrconf{kernelhints} = -1;/\\$nrconf{kernelhints} = -1;/g", conf},
        argv{"sed", "-i", "/#\\$nrconf{restart} = 'i';/s/.*/\\$nrconf{restart} = 'a';/", conf}}},
      {"Setting timezone to US Pacific",
       {argv{"ln", "-fs", "/usr/share/zoneinfo/US/Pacific", "/etc/localtime"},
        argv{"dpkg-reconfigure", "-f", "noninteractive", "tzdata"}}},
      {"Updating and upgrading packages", {argv{"sh", "-c", "apt update && apt upgrade -y"}}},
      {"Installing packages (eza, unzip)", {argv{"apt", "install", "eza", "unzip", "-y"}}},
      {"Installing Caddy",
       {argv{"apt", "install", "debian-keyring", "debian-archive-keyring", "apt-transport-https",
             "curl", "-y"},
        argv{"sh", "-c",
             "curl -1sLf \"https://caddy.test/public/caddy/stable/gpg.key\" | gpg --batch --yes --dearmor -o "
             "/usr/share/keyrings/caddy-stable-archive-keyring.gpg"},
        argv{"sh", "-c",
             "curl -1sLf \"https://caddy.test/public/caddy/stable/debian.deb.txt\" | tee "
             "/etc/apt/sources.list.d/caddy-stable.list"},
        argv{"apt", "update", "-y"}, argv{"apt", "install", "caddy", "-y"}}},
      {"Installing zsh/ohmyzsh",
       {argv{"apt", "install", "zsh", "-y"},
        installerRun{"https://omz.test/ohmyzsh/ohmyzsh/master/tools/install.sh",
                     std::string(64, 'a'), "sh", scriptDelivery::commandString, "", {"--unattended"}},
        argv{"sh", "-c", "command -v zsh | tee -a /etc/shells"},
        argv{"sh", "-c", "chsh -s $(which zsh) $USER"}}},
      {"Installing Deno",
       {installerRun{"https://deno.test/install.sh", std::string(64, 'b'), "sh",
                     scriptDelivery::standardInput, "", {}}}},
      {"Installing Bun",
       {installerRun{"https://bun.test/install", std::string(64, 'c'), "bash",
                     scriptDelivery::standardInput, "", {}}}},
      {"Cleaning up packages", {argv{"apt", "autoremove", "-y"}}},
  };
  const std::vector<step> got = makeSteps(distinct());
  // Stops the test on a wrong count, since the loop below indexes `got` by the size of `want`.
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << "step " << i;
    // Also an assertion, for the same reason: the inner loop indexes the commands of `got`.
    ASSERT_EQ(got[i].cmds.size(), want[i].cmds.size()) << "step " << i;
    for (size_t j = 0; j < want[i].cmds.size(); ++j)
      EXPECT_EQ(got[i].cmds[j], want[i].cmds[j]) << "step " << i << ", command " << j;
  }
}

TEST(Plan, BuiltInPlanIsBuiltOnceFromTheCompiledSettings) {
  const auto& a = steps();
  // Compares addresses, not contents: a plan rebuilt on each call could be equal and still fail
  // here.
  EXPECT_EQ(&a, &steps());
  EXPECT_EQ(a, makeSteps(builtInSettings()));
  ASSERT_EQ(a.size(), 9u);
  // Command 1 of step 5 is the Oh My Zsh installer, after the `apt install` of zsh. `std::get`
  // throws if that place holds a plain argument vector, so moving steps or commands means changing
  // these indexes.
  const auto& omz = std::get<installerRun>(a[5].cmds[1]);
  EXPECT_EQ(omz.url, builtInSettings().ohMyZshInstallerEndpoint +
                         "/ohmyzsh/ohmyzsh/master/tools/install.sh");
  EXPECT_EQ(omz.sha256, builtInSettings().ohMyZshInstallerSha256);
}

}  // namespace
}  // namespace orlavex
