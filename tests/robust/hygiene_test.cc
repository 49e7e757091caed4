// What every command the tool starts finds, seen from inside it by the probe: only its
// three standard descriptors, no blocked or ignored signal, standard input at its end
// (or the verified script), the tool's own environment, directory and process group;
// and a step waits for whatever its command left holding the output.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

// The signal numbers in a /proc status mask ("0000000180000000" holds 32 and 33).
std::vector<int> signalsIn(const std::string& hexMask) {
  unsigned long long bits = std::strtoull(hexMask.c_str(), nullptr, 16);
  std::vector<int> out;
  for (int sig = 1; sig <= 64; ++sig)
    if ((bits >> (sig - 1)) & 1) out.push_back(sig);
  return out;
}

std::string joined(const std::vector<std::string>& line) {
  std::string out;
  for (const auto& a : line) {
    if (!out.empty()) out += ' ';
    out += a.substr(0, 60);
  }
  return out;
}

std::string fixtureScript(const std::string& rel) { return slurp(fixtureRoot() + "/www/" + rel); }

bool isTempFile(const sandbox& box, const std::string& path) {
  return path.rfind(box.dir() + "/orlavex-installer-", 0) == 0;
}

std::string fileFacts(const probeRecord& r, int fd) {
  for (const auto& v : r.all("fdfile"))
    if (v.rfind(std::to_string(fd) + " ", 0) == 0) return v.substr(v.find(' ') + 1);
  return {};
}

struct startState {
  std::string name;
  std::vector<int> ignored;
  std::vector<int> blocked;
  std::vector<int> leaked;
};

void PrintTo(const startState& c, std::ostream* os) { *os << c.name; }

class CleanStart : public testing_support::superuserTest<testing::TestWithParam<startState>> {};

TEST_P(CleanStart, EveryCommandHasOnlyStdioDefaultSignalsAndInputAtEnd) {
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary());
  l.ignoredSignals = GetParam().ignored;
  l.blockedSignals = GetParam().blocked;
  l.leakedFds = GetParam().leaked;
  ptySession s(l);
  auto status = s.wait(60s);
  ASSERT_TRUE(status) << s.output();
  ASSERT_EQ(exitCode(*status), 0) << s.output();

  auto probes = box.probes();
  ASSERT_EQ(probes.size(), 21u);
  const std::string tool = std::to_string(s.pid());
  static const std::regex kPipe("pipe:\\[[0-9]+\\]");
  std::string lastDownload;
  std::set<std::string> tempFiles;
  int shellsFedAScript = 0;
  for (const probeRecord& r : probes) {
    SCOPED_TRACE(joined(r.commandLine()));
    const auto line = r.commandLine();
    const std::string& name = line[0];
    auto fds = r.descriptors();
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0].first, 0);
    EXPECT_EQ(fds[1].first, 1);
    EXPECT_EQ(fds[2].first, 2);
    const std::string in = fds[0].second, out = fds[1].second, err = fds[2].second;

    EXPECT_TRUE(std::regex_match(err, kPipe)) << err;
    if (name == "curl") {
      // The download goes straight into a fresh private file of the tool's own.
      EXPECT_TRUE(isTempFile(box, out)) << out;
      EXPECT_EQ(fileFacts(r, 1), "0600 0 0");
      lastDownload = out;
      tempFiles.insert(out);
    } else {
      EXPECT_EQ(out, err) << "standard output and error are one pipe";
    }

    const bool scriptOnInput = (name == "sh" || name == "bash") && line.size() == 1;
    if (scriptOnInput) {
      ++shellsFedAScript;
      EXPECT_EQ(in, lastDownload) << "the shell reads the file that was checked";
      EXPECT_EQ(r.get("stdin"), "file");
      EXPECT_EQ(fileFacts(r, 0).substr(0, 5), "0600 ");
      EXPECT_EQ(r.get("fdpos"), "0 0");
      EXPECT_EQ(r.get("stdintext"), fixtureScript(name == "sh" ? "install.sh" : "install"));
    } else {
      EXPECT_EQ(in, "/dev/null");
      EXPECT_EQ(r.get("stdin"), "eof");
    }

    ASSERT_FALSE(r.get("sigblk").empty());
    EXPECT_EQ(signalsIn(r.get("sigblk")), std::vector<int>{}) << "blocked";
    // Ignored signals survive exec; a command started from a shell has none.
    EXPECT_EQ(signalsIn(r.get("sigign")), std::vector<int>{}) << "ignored";
    EXPECT_EQ(r.all("env"), l.env);
    EXPECT_EQ(r.get("cwd"), box.dir());
    EXPECT_EQ(r.get("ppid"), tool);
    EXPECT_EQ(r.get("pgrp"), tool);
    EXPECT_EQ(r.get("sid"), tool);
  }
  EXPECT_EQ(shellsFedAScript, 2);
  EXPECT_EQ(tempFiles.size(), 3u);
  for (const auto& f : tempFiles) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(box.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Hygiene, CleanStart,
    testing::Values(startState{"FromAPlainTerminal", {}, {}, {}},
                    // What a careless parent may leave behind must not reach the commands.
                    startState{"FromACarelessParent",
                               {SIGPIPE, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGUSR2},
                               {SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE},
                               {3, 7, 200}}),
    [](const auto& i) { return i.param.name; });

class BackgroundHolder
    : public testing_support::superuserTest<testing::TestWithParam<std::string>> {};

TEST_P(BackgroundHolder, KeepsTheStepWaitingUntilItLetsGoOfTheOutput) {
  sandbox box;
  // The first command of step 0 leaves a process holding its output for a second; the
  // second command must start only after that process has let go.
  ptySession s(box.launchOf(toolBinary(), {"ROBUST_HOLD_MATCH=sed -i s/#*", "ROBUST_HOLD_MS=1000",
                                           "ROBUST_HOLD_FDS=" + GetParam()}));
  auto status = s.wait(60s);
  ASSERT_TRUE(status) << s.output();
  ASSERT_EQ(exitCode(*status), 0) << s.output();

  auto records = box.records();
  ASSERT_TRUE(records);
  const probeRecord *first = nullptr, *second = nullptr, *holder = nullptr;
  for (const auto& r : *records) {
    if (r.kind == "holder") holder = &r;
    if (r.kind == "probe" && r.get("name") == "sed") (first == nullptr ? first : second) = &r;
  }
  ASSERT_TRUE(first && second && holder);
  const auto ms = [](long long ns) { return ns / 1000000; };
  // The hold was real: the holder outlived the command that left it by about a second.
  EXPECT_GE(ms(holder->number("end") - first->number("start")), 900);
  EXPECT_GE(second->number("start"), holder->number("end"))
      << "the next command started " << ms(holder->number("end") - second->number("start"))
      << " ms before the holder let go";
}

INSTANTIATE_TEST_SUITE_P(Hygiene, BackgroundHolder, testing::Values("12", "2"), [](const auto& i) {
  return std::string(i.param == "2" ? "StandardErrorOnly" : "BothOutputs");
});

}  // namespace
}  // namespace robust
