// What every command the tool starts finds, seen from inside it by the probe: only its
// three standard descriptors, on the null device (but a download and a script fed to its
// shell), no blocked signal, ignored only what the tool was started with ignored, the
// tool's own environment, directory and process group; and what a command leaves running
// neither holds its step nor dies once the tool has ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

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

// The tool's private download file as /proc names it: in the folder, without a name left.
bool isPrivateFile(const sandbox& box, const std::string& path) {
  return path.rfind(box.dir() + "/", 0) == 0 && path.ends_with(" (deleted)");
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
  std::vector<int> ignoredInCommands;  // what every command must find ignored
};

void PrintTo(const startState& c, std::ostream* os) { *os << c.name; }

class CleanStart : public testing_support::superuserTest<testing::TestWithParam<startState>> {};

TEST_P(CleanStart, EveryCommandStartsAsAShellWouldStartIt) {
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
  int shellsFedAScript = 0, downloads = 0;
  for (const probeRecord& r : probes) {
    SCOPED_TRACE(joined(r.commandLine()));
    const auto line = r.commandLine();
    const std::string& name = line[0];
    auto fds = r.descriptors();
    ASSERT_EQ(fds.size(), 4u);
    EXPECT_EQ(fds[0].first, 0);
    EXPECT_EQ(fds[1].first, 1);
    EXPECT_EQ(fds[2].first, 2);
    // Beside the standard streams only the apt configuration, which nothing else holds.
    EXPECT_EQ(fds[3].first, 3);
    EXPECT_EQ(fds[3].second.rfind("/memfd:orlavex-apt.conf", 0), 0u) << fds[3].second;
    const std::string in = fds[0].second, out = fds[1].second, err = fds[2].second;

    // Everything a command writes goes into the log, which does not depend on the tool
    // still being there to read it.
    const std::string log = box.dir() + "/orlavex.log";
    EXPECT_EQ(err, log);
    if (name == "curl") {
      // The download goes straight into a fresh private file of the tool's own.
      ++downloads;
      EXPECT_TRUE(isPrivateFile(box, out)) << out;
      EXPECT_EQ(fileFacts(r, 1), "0600 0 0");
    } else {
      EXPECT_EQ(out, log);
    }

    const bool scriptOnInput = (name == "sh" || name == "bash") && line.size() == 1;
    if (scriptOnInput) {
      // The checked text, whole from the start, in a file of the tool's memory.
      ++shellsFedAScript;
      EXPECT_EQ(in.rfind("/memfd:orlavex-installer", 0), 0u) << in;
      EXPECT_EQ(r.get("stdin"), "file");
      EXPECT_EQ(r.get("stdintext"), fixtureScript(name == "sh" ? "install.sh" : "install"));
    } else {
      EXPECT_EQ(in, "/dev/null");
      EXPECT_EQ(r.get("stdin"), "eof");
    }

    ASSERT_FALSE(r.get("sigblk").empty());
    EXPECT_EQ(signalsIn(r.get("sigblk")), std::vector<int>{}) << "blocked";
    EXPECT_EQ(signalsIn(r.get("sigign")), GetParam().ignoredInCommands) << "ignored";
    // The tool's environment, and what keeps apt, dpkg and ucf from asking.
    std::vector<std::string> env = l.env;
    env.insert(env.end(), {"DEBIAN_FRONTEND=noninteractive",
                           "DPKG_FORCE=security-mac,downgrade,confdef,confold",
                           "UCF_FORCE_CONFFOLD=1", "APT_CONFIG=/proc/self/fd/3"});
    EXPECT_EQ(r.all("env"), env);
    EXPECT_EQ(r.get("cwd"), box.dir());
    EXPECT_EQ(r.get("ppid"), tool);
    // A session and process group of its own, without the tool's terminal.
    EXPECT_EQ(r.get("pgrp"), r.get("pid"));
    EXPECT_EQ(r.get("sid"), r.get("pid"));
  }
  EXPECT_EQ(shellsFedAScript, 2);
  EXPECT_EQ(downloads, 3);
  EXPECT_TRUE(box.leftovers().empty());
}

// A signal ignored on purpose when the tool starts (nohup, trap '') stays ignored in every
// command; what the tool itself handles or ignores does not reach them; SIGCHLD is at its
// default whatever the tool inherited, and nothing is blocked.
INSTANTIATE_TEST_SUITE_P(
    Hygiene, CleanStart,
    testing::Values(
        // The tool handles SIGINT, SIGTERM and SIGWINCH and ignores SIGPIPE itself.
        startState{"FromAPlainTerminal", {}, {}, {}, {}},
        startState{"StartedWithSighupIgnored", {SIGHUP}, {}, {}, {SIGHUP}},
        startState{"StartedWithSigchldIgnored", {SIGCHLD}, {}, {}, {}},
        startState{"StartedWithSigpipeIgnored", {SIGPIPE}, {}, {}, {SIGPIPE}},
        startState{"StartedWithInterruptAndTerminationIgnored",
                   {SIGINT, SIGTERM},
                   {},
                   {},
                   {SIGINT, SIGTERM}},
        startState{"StartedWithSignalsBlocked",
                   {},
                   {SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE, SIGTERM, SIGWINCH},
                   {},
                   {}},
        startState{"FromACarelessParent",
                   {SIGPIPE, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGUSR2, SIGCHLD},
                   {SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE},
                   {3, 7, 200},
                   {SIGHUP, SIGQUIT, SIGUSR2, SIGPIPE, SIGTSTP, SIGTTOU}}),
    [](const auto& i) { return i.param.name; });

class LeftBehind : public testing_support::superuserTest<testing::TestWithParam<std::string>> {};

// The first command of step 0 leaves a process that keeps its output for three seconds and
// then writes to it: the step does not wait for it, the run completes first, and the process
// still finishes its work after the tool has ended.
TEST_P(LeftBehind, NeitherHoldsTheStepNorDiesWhenItWritesAfterTheToolHasEnded) {
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary(), {"ROBUST_HOLD_MATCH=sed -i s/#*", "ROBUST_HOLD_MS=3000",
                                             "ROBUST_HOLD_FDS=" + GetParam()});
  // Here the tool leads the terminal's session, so its end hangs the terminal up for all
  // it leaves behind; from a shell's terminal that does not happen. Started as under
  // nohup, the commands keep SIGHUP ignored and the hang-up decides nothing.
  l.ignoredSignals = {SIGHUP};
  ptySession s(l);
  auto status = s.wait(60s);
  ASSERT_TRUE(status) << s.output();
  ASSERT_EQ(exitCode(*status), 0) << s.output();
  auto ended = std::chrono::steady_clock::now();

  const probeRecord *first = nullptr, *second = nullptr, *holder = nullptr;
  std::optional<std::vector<probeRecord>> records;
  auto deadline = ended + 15s;
  while (holder == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    records = box.records();
    ASSERT_TRUE(records);
    for (const auto& r : *records)
      if (r.kind == "holder") holder = &r;
  }
  ASSERT_NE(holder, nullptr) << "what the command left never finished";
  for (const auto& r : *records)
    if (r.kind == "probe" && r.get("name") == "sed") (first == nullptr ? first : second) = &r;
  ASSERT_TRUE(first && second);
  const auto ms = [](long long ns) { return ns / 1000000; };
  // The hold was real: the holder outlived the command that left it by three seconds.
  EXPECT_GE(ms(holder->number("end") - first->number("start")), 2900);
  EXPECT_LT(second->number("start"), holder->number("end"))
      << "the next command waited for the holder";
  // steady_clock is the monotonic clock the probe reads.
  EXPECT_GT(holder->number("end"),
            std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count())
      << "the holder was done before the tool had ended";
  const std::vector<std::string> wrote =
      GetParam() == "2" ? std::vector<std::string>{"2 ok"} : std::vector<std::string>{"1 ok", "2 ok"};
  EXPECT_EQ(holder->all("wrote"), wrote);
}

INSTANTIATE_TEST_SUITE_P(Hygiene, LeftBehind, testing::Values("12", "2"), [](const auto& i) {
  return std::string(i.param == "2" ? "StandardErrorOnly" : "BothOutputs");
});

}  // namespace
}  // namespace robust
