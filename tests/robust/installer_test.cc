// The three downloaded installers through the real program: only a script whose digest
// matches ever reaches a shell, the downloaded file is private and has no name anyone
// could reach, and nothing is left behind however the run ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <tuple>

#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

struct installer {
  std::string name;                // as the fixture script logs it: "installer:<name>"
  std::string path;                // below the endpoint
  std::string step;                // the step's name
  std::vector<std::string> shell;  // the probe's command line of the shell, script aside
  std::string failShell;           // E2E_FAIL_MATCH that fails that shell
};

const installer kOhMyZsh{"ohmyzsh",
                         "ohmyzsh/ohmyzsh/master/tools/install.sh",
                         "Installing zsh/ohmyzsh",
                         {"sh", "-c"},
                         "sh -c *orlavex-e2e-fixture-installer*"};
const installer kDeno{"deno", "install.sh", "Installing Deno", {"sh"}, "sh"};
const installer kBun{"bun", "install", "Installing Bun", {"bash"}, "bash"};

enum class served { intact, tampered, empty, truncated, oversized, tooLarge, missing, shellFails };

struct download {
  installer target;
  served what;
  std::string label;
};

void PrintTo(const download& d, std::ostream* os) { *os << d.label; }

std::string fixture(const installer& i) { return slurp(fixtureRoot() + "/www/" + i.path); }

// Serves every installer intact in the sandbox, then spoils the one under test.
void serve(const sandbox& box, const download& d) {
  for (const installer& i : {kOhMyZsh, kDeno, kBun}) spit(box.wwwDir() + "/" + i.path, fixture(i));
  std::string text = fixture(d.target);
  const std::string where = box.wwwDir() + "/" + d.target.path;
  switch (d.what) {
    case served::tampered:  // same length, one byte changed
      text[text.size() / 2] = text[text.size() / 2] == 'a' ? 'b' : 'a';
      break;
    case served::empty:
      text.clear();
      break;
    case served::truncated:
      text.resize(text.size() / 2);
      break;
    case served::oversized:  // still a script that runs, 4 MiB past the one checked
      for (int i = 0; i < 4 * 1024 * 1024 / 16; ++i) text += "# more padding.\n";
      break;
    case served::tooLarge:  // one byte past what the tool reads
      text.resize(16 * 1024 * 1024 + 1, '#');
      break;
    case served::missing:
      std::filesystem::remove(where);
      return;
    case served::intact:
    case served::shellFails:
      break;
  }
  spit(where, text);
}

// The probes of the installer's own download and of everything started after it.
struct afterDownload {
  const probeRecord* curl = nullptr;
  std::vector<const probeRecord*> later;
};

afterDownload splitAtDownload(const std::vector<probeRecord>& probes, const installer& i) {
  afterDownload out;
  for (const auto& r : probes) {
    if (out.curl != nullptr) {
      out.later.push_back(&r);
    } else if (r.get("name") == "curl") {
      auto args = r.all("arg");
      if (!args.empty() && args.back() == endpoint() + "/" + i.path) out.curl = &r;
    }
  }
  return out;
}

// What curl found as its standard output: a private file of the tool's, still empty,
// with no name left in the folder.
void expectPrivateDownload(const sandbox& box, const probeRecord& curl) {
  std::string path;
  for (const auto& [fd, target] : curl.descriptors())
    if (fd == 1) path = target;
  EXPECT_EQ(path.rfind(box.dir() + "/", 0), 0u) << path;
  EXPECT_TRUE(path.ends_with(" (deleted)")) << path;
  const auto files = curl.all("fdfile");
  EXPECT_NE(std::find(files.begin(), files.end(), "1 0600 0 0"), files.end()) << curl.describe();
}

class Download : public testing_support::superuserTest<testing::TestWithParam<download>> {};

TEST_P(Download, OnlyAVerifiedScriptReachesTheShellAndTheFileIsGone) {
  const download& d = GetParam();
  sandbox box;
  serve(box, d);
  std::vector<std::string> env{"ROBUST_WWW=" + box.wwwDir()};
  if (d.what == served::shellFails) env.push_back("E2E_FAIL_MATCH=" + d.target.failShell);
  ptySession s(box.launchOf(toolBinary(), env));
  auto status = s.wait(60s);
  ASSERT_TRUE(status) << s.output();

  auto probes = box.probes();
  afterDownload at = splitAtDownload(probes, d.target);
  ASSERT_NE(at.curl, nullptr) << "the installer was never downloaded";
  expectPrivateDownload(box, *at.curl);
  EXPECT_TRUE(box.leftovers().empty());

  const auto installers = box.installersRun();
  const bool ran = std::find(installers.begin(), installers.end(), "installer:" + d.target.name) !=
                   installers.end();
  const std::string error = "Error: " + d.target.step + ": ";
  switch (d.what) {
    case served::intact:
      EXPECT_EQ(exitCode(*status), 0);
      EXPECT_TRUE(ran);
      break;
    case served::shellFails:
      EXPECT_EQ(exitCode(*status), 1);
      EXPECT_NE(s.output().find(error + "exit status 1"), std::string::npos) << s.output();
      ASSERT_EQ(at.later.size(), 1u) << "the shell, and nothing after it";
      EXPECT_FALSE(ran);
      break;
    case served::tooLarge:
      EXPECT_EQ(exitCode(*status), 1);
      EXPECT_NE(s.output().find(error + "installer larger than 16 MiB"), std::string::npos)
          << s.output();
      EXPECT_TRUE(at.later.empty()) << at.later.front()->describe();
      EXPECT_FALSE(ran);
      break;
    case served::missing:
      EXPECT_EQ(exitCode(*status), 1);
      EXPECT_NE(s.output().find(error + "exit status 37"), std::string::npos) << s.output();
      EXPECT_TRUE(at.later.empty()) << at.later.front()->describe();
      EXPECT_FALSE(ran);
      break;
    default:
      EXPECT_EQ(exitCode(*status), 1);
      EXPECT_NE(s.output().find(error + "installer digest mismatch"), std::string::npos)
          << s.output();
      // Nothing at all is started after the download: no shell sees the script.
      EXPECT_TRUE(at.later.empty()) << at.later.front()->describe();
      EXPECT_FALSE(ran);
      break;
  }
  if (d.what == served::intact || d.what == served::shellFails) {
    ASSERT_FALSE(at.later.empty());
    const probeRecord& shell = *at.later.front();
    auto line = shell.commandLine();
    ASSERT_GE(line.size(), d.target.shell.size()) << shell.describe();
    EXPECT_TRUE(std::equal(d.target.shell.begin(), d.target.shell.end(), line.begin()));
    if (d.target.shell.size() == 1) {
      // The script comes on standard input: the checked bytes, from the tool's memory.
      EXPECT_EQ(shell.descriptors().front().second.rfind("/memfd:orlavex-installer", 0), 0u)
          << shell.describe();
      EXPECT_EQ(shell.get("stdintext"), fixture(d.target));
    } else {
      EXPECT_EQ(line,
                (std::vector<std::string>{"sh", "-c", fixture(d.target), "", "--unattended"}));
    }
  }
}

std::vector<download> downloads() {
  const std::pair<served, const char*> kinds[] = {
      {served::intact, "Intact"},        {served::tampered, "Tampered"},
      {served::empty, "Empty"},          {served::truncated, "Truncated"},
      {served::oversized, "Oversized"},  {served::tooLarge, "TooLarge"},
      {served::missing, "DownloadFails"},
      {served::shellFails, "ShellFails"}};
  std::vector<download> v;
  for (const installer& i : {kOhMyZsh, kDeno, kBun})
    for (const auto& [what, label] : kinds) {
      std::string name = i.name;
      name[0] = static_cast<char>(std::toupper(name[0]));
      v.push_back({i, what, name + label});
    }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Installers, Download, testing::ValuesIn(downloads()),
                         [](const auto& i) { return i.param.label; });

struct malformedDigest {
  std::string variant;
  installer target;
};

void PrintTo(const malformedDigest& m, std::ostream* os) { *os << m.variant; }

class DigestSetting
    : public testing_support::superuserTest<testing::TestWithParam<malformedDigest>> {};

// The genuine script is served; a setting that is empty, one digit short of its digest,
// or its digest with a "0" turned into a letter that is no hexadecimal digit still fails.
TEST_P(DigestSetting, MalformedNeverMatchesTheGenuineScript) {
  const malformedDigest& m = GetParam();
  sandbox box;
  ptySession s(box.launchOf(toolBinary(), {malformedDigestSetting(m.variant)}));
  auto status = s.wait(60s);
  ASSERT_TRUE(status) << s.output();
  EXPECT_EQ(exitCode(*status), 1);
  EXPECT_NE(s.output().find("Error: " + m.target.step + ": installer digest mismatch"),
            std::string::npos)
      << s.output();
  const auto probes = box.probes();
  afterDownload at = splitAtDownload(probes, m.target);
  ASSERT_NE(at.curl, nullptr);
  EXPECT_TRUE(at.later.empty()) << at.later.front()->describe();
  expectPrivateDownload(box, *at.curl);
  EXPECT_TRUE(box.leftovers().empty());
  const auto installers = box.installersRun();
  EXPECT_EQ(std::find(installers.begin(), installers.end(), "installer:" + m.target.name),
            installers.end());
}

INSTANTIATE_TEST_SUITE_P(Installers, DigestSetting,
                         testing::Values(malformedDigest{"empty", kOhMyZsh},
                                         malformedDigest{"short", kDeno},
                                         malformedDigest{"nothex", kBun}),
                         [](const auto& i) { return i.param.variant; });

struct interruption {
  std::string label;
  std::string sleeper;               // E2E_SLEEP_MATCH
  std::vector<std::string> running;  // the probe to wait for, exactly
  std::string keys;
  int sig = 0;
  int exit = 0;
};

void PrintTo(const interruption& i, std::ostream* os) { *os << i.label; }

class EndDuringInstaller
    : public testing_support::superuserTest<testing::TestWithParam<interruption>> {};

// Ending the run while an installer is downloaded or run leaves no file behind either.
TEST_P(EndDuringInstaller, LeavesNoFileBehind) {
  const interruption& c = GetParam();
  sandbox box;
  ptySession s(
      box.launchOf(toolBinary(), {"E2E_SLEEP_MATCH=" + c.sleeper, "E2E_SLEEP_SECONDS=5"}));
  ASSERT_TRUE(waitForProbe(s, box, c.running, 20s, true)) << s.output();
  // The run is under way: curl writes into the private file, or the shell reads the
  // checked script from the tool's memory.
  bool underWay = false;
  for (const auto& r : box.probes())
    if (r.commandLine() == c.running)
      for (const auto& [fd, target] : r.descriptors())
        underWay = underWay || (fd == 1 && target.ends_with(" (deleted)")) ||
                   (fd == 0 && target.rfind("/memfd:orlavex-installer", 0) == 0);
  ASSERT_TRUE(underWay) << "the installer run is not under way";
  if (!c.keys.empty()) s.type(c.keys);
  if (c.sig != 0) s.signal(c.sig);
  auto status = s.wait(20s);
  ASSERT_TRUE(status) << s.output();
  EXPECT_EQ(exitCode(*status), c.exit);
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
  std::vector<std::string> left = box.leftovers();
  EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
}

std::vector<interruption> interruptions() {
  std::vector<interruption> v;
  for (const auto& [how, keys, sig, exit] :
       {std::tuple<std::string, std::string, int, int>{"Q", "q", 0, 130},
        {"Sigterm", "", SIGTERM, 143}}) {
    v.push_back({how + "WhileDownloading",
                 "curl *",
                 {"curl", "-fsSL", endpoint() + "/ohmyzsh/ohmyzsh/master/tools/install.sh"},
                 keys,
                 sig,
                 exit});
    v.push_back({how + "WhileTheShellRunsTheScript", "sh", {"sh"}, keys, sig, exit});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Installers, EndDuringInstaller, testing::ValuesIn(interruptions()),
                         [](const auto& i) { return i.param.label; });

}  // namespace
}  // namespace robust
