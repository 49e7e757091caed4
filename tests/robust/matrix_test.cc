// The ways a run can end, each repeated: whatever ends it, the tool gives the terminal
// back exactly as it found it and exits with the status the ending calls for: 0 only for
// a complete run, 1 for a failure, 130 or 143 for a run ended early.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>

#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFirstCommand = {"sed", "-i"};
const std::vector<std::string> kMiddleCommand = {"apt", "update", "-y"};  // in step 4
const std::vector<std::string> kLastCommand = {"apt", "autoremove", "-y"};

struct endingCase {
  std::string name;
  std::vector<std::string> env = {};
  // What to wait for before acting: a probe of a command with this prefix, or, when
  // empty, the start sequences.
  std::vector<std::string> runningCommand = {};
  std::string keys = {};  // typed once the tool runs
  int sig = 0;            // sent once the tool runs
  bool toGroup = false;   // the signal goes to the whole process group, commands included
  int exit = 0;
  int orExit = -1;        // a second status the ending may give, when a race decides
  std::string shows = {};  // a text the terminal shows at the end
  std::string panic = {};  // the fault description reported, if any
  bool killedLine = false;
  bool quick = false;  // must end at once: a stand-in sleeps far longer than allowed
  int probes = -1;     // how many commands were started, when known (-1: not checked)
  int killedBy = 0;    // the signal that ends the process instead of an exit, if any
  std::vector<std::pair<int, unsigned long long>> limits = {};  // the tool's rlimits
  bool plainOnly = false;  // preloads a library, which a sanitizer's runtime refuses
};

void PrintTo(const endingCase& c, std::ostream* os) { *os << c.name; }

std::string sleepIn(const std::vector<std::string>& cmd) {
  std::string line;
  for (const auto& a : cmd) line += (line.empty() ? "" : " ") + a;
  return "E2E_SLEEP_MATCH=" + line + "*";
}

class Endings : public testing_support::superuserTest<testing::TestWithParam<endingCase>> {};

TEST_P(Endings, TerminalRestoredEndSequencesWrittenAndStatusRight) {
  const endingCase& c = GetParam();
  // With overcommit always on, even the stack limit's mapping succeeds; and a stack limit
  // that large moves the mappings where the thread sanitizer's runtime cannot live.
  if (!c.limits.empty() && slurp("/proc/sys/vm/overcommit_memory").starts_with("1"))
    GTEST_SKIP() << "memory overcommit is always on: a thread stack of any size maps";
  if (!c.limits.empty() && threadSanitized())
    GTEST_SKIP() << "the thread sanitizer does not run under this stack limit";
  if (c.plainOnly && sanitized()) GTEST_SKIP() << "a sanitizer's runtime must load first";
  for (int run = 0; run < runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    sandbox box;
    std::vector<std::string> env = c.env;
    env.push_back("E2E_SLEEP_SECONDS=30");
    ptyOptions launch = box.launchOf(toolBinary(), env);
    launch.limits = c.limits;
    ptySession s(launch);

    if (!c.keys.empty() || c.sig != 0) {
      if (c.runningCommand.empty())
        ASSERT_TRUE(s.waitFor("\x1b[?2004h", 10s)) << s.output();
      else
        ASSERT_TRUE(waitForProbe(s, box, c.runningCommand, 20s)) << s.output();
    }
    auto acted = std::chrono::steady_clock::now();
    if (!c.keys.empty()) s.type(c.keys);
    if (c.sig != 0) {
      if (c.toGroup)
        ::kill(-s.pid(), c.sig);
      else
        s.signal(c.sig);
    }

    auto status = s.wait(30s);
    auto took = std::chrono::steady_clock::now() - acted;
    ASSERT_TRUE(status) << "the tool did not end:\n" << s.output();
    if (c.killedBy != 0) {
      EXPECT_EQ(termSignal(*status), c.killedBy) << "wait status " << *status;
    } else if (c.orExit < 0) {
      EXPECT_EQ(exitCode(*status), c.exit) << "wait status " << *status;
    } else {
      EXPECT_TRUE(exitCode(*status) == c.exit || exitCode(*status) == c.orExit)
          << "wait status " << *status;
    }
    EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
    if (c.quick) {
      EXPECT_LT(took, 5s) << "the tool waited for the sleeping stand-in";
    }

    const std::string& out = s.output();
    size_t end = out.find(kEndSequences);
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(out.find(kEndSequences, end + 1), std::string::npos) << "written twice";
    if (!c.shows.empty()) {
      EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    }

    std::string plain = withoutCarriageReturns(out);
    size_t panic = plain.find("Caught panic:");
    if (c.panic.empty()) {
      EXPECT_EQ(panic, std::string::npos) << out;
    } else {
      EXPECT_NE(plain.find("Caught panic:\n\n" + c.panic + "\n\nRestoring terminal...\n\n"),
                std::string::npos)
          << out;
      // Reported only after the terminal was given back, so it reads as plain lines.
      EXPECT_GT(panic, withoutCarriageReturns(out.substr(0, end)).size());
    }
    EXPECT_EQ(out.find("Error: program was killed: context canceled") != std::string::npos,
              c.killedLine)
        << out;
    EXPECT_TRUE(box.leftovers().empty());
    if (c.probes >= 0) {
      EXPECT_EQ(box.probes().size(), static_cast<size_t>(c.probes));
    }
  }
}

std::vector<endingCase> endings() {
  std::vector<endingCase> v;
  v.push_back({.name = "AllStepsSucceed",
               .exit = 0,
               .shows = "Setup complete! You should reboot now.",
               .probes = 21});
  v.push_back({.name = "StepFails",
               .env = {"E2E_FAIL_MATCH=apt update -y"},
               .exit = 1,
               .shows = "Error: Installing Caddy: exit status 1",
               .probes = 10});
  struct where {
    const char* name;
    std::vector<std::string> cmd;
    bool waitForProbe;
  };
  const where places[] = {{"AtStart", kFirstCommand, false},
                          {"MidStep", kMiddleCommand, true},
                          {"DuringLastStep", kLastCommand, true}};
  const std::pair<const char*, std::string> keys[] = {{"Q", "q"}, {"CtrlC", "\x03"}};
  for (const auto& [keyName, bytes] : keys)
    for (const where& w : places) {
      v.push_back({.name = std::string(keyName) + w.name,
                   .env = {sleepIn(w.cmd)},
                   .runningCommand = w.waitForProbe ? w.cmd : std::vector<std::string>{},
                   .keys = bytes,
                   .exit = 130,
                   .shows = "press q to quit",
                   .quick = true});
    }
  v.push_back({.name = "SigintMidStep",
               .env = {sleepIn(kMiddleCommand)},
               .runningCommand = kMiddleCommand,
               .sig = SIGINT,
               .exit = 130,
               .shows = "press q to quit",
               .quick = true});
  v.push_back({.name = "SigtermMidStep",
               .env = {sleepIn(kMiddleCommand)},
               .runningCommand = kMiddleCommand,
               .sig = SIGTERM,
               .exit = 143,
               .shows = "press q to quit",
               .quick = true});
  // The running command dies of the same signal, and its failure races the quit: either
  // may end the run, but never as a success.
  v.push_back({.name = "SigtermToTheProcessGroupMidStep",
               .env = {sleepIn(kMiddleCommand)},
               .runningCommand = kMiddleCommand,
               .sig = SIGTERM,
               .toGroup = true,
               .exit = 143,
               .orExit = 1,
               .quick = true});
  v.push_back({.name = "FaultInUpdateOnKey",
               .env = {"ORLAVEX_TEST_FAULT=update", sleepIn(kMiddleCommand)},
               .runningCommand = kMiddleCommand,
               .keys = "x",
               .exit = 1,
               .panic = "injected fault in Update",
               .quick = true});
  v.push_back({.name = "FaultInUpdateOnStepDone",
               .env = {"ORLAVEX_TEST_FAULT=stepdone"},
               .exit = 1,
               .panic = "injected fault in Update on a finished step",
               .probes = 2});
  v.push_back({.name = "FaultInInit",
               .env = {"ORLAVEX_TEST_FAULT=init"},
               .exit = 1,
               .panic = "injected fault in Init",
               .probes = 0});
  v.push_back({.name = "FaultInCommand",
               .env = {"ORLAVEX_TEST_FAULT=command"},
               .exit = 1,
               .panic = "injected fault in a command",
               .killedLine = true,
               .probes = 6});
  v.push_back({.name = "OutOfMemoryInCommand",
               .env = {"ORLAVEX_TEST_FAULT=nomemory"},
               .exit = 1,
               .panic = "std::bad_alloc",
               .killedLine = true,
               .probes = 6});
  // Nothing catches an exception that escapes a thread: the process terminates, but the
  // terminate handler gives the terminal back first.
  v.push_back({.name = "ExceptionEscapesAThread",
               .env = {"ORLAVEX_TEST_FAULT=escape"},
               .shows = "Error: uncaught exception: injected exception escaping a thread",
               .probes = 6,
               .killedBy = SIGABRT});
  // A stack limit no mapping can meet: no thread can start, the first is Init's command's.
  v.push_back({.name = "NoThreadCanStart",
               .exit = 1,
               .shows = "Error: could not start the command thread: resource temporarily unavailable",
               .probes = 0,
               .limits = {{RLIMIT_STACK, 1ULL << 40}}});
  // Only commands have threads; each in start order is the first that cannot start: Init's
  // batch, the spinner's first tick, step 0's command, and a later one.
  const std::pair<int, std::string> refused[] = {{1, "could not start the command thread"},
                                                 {2, "could not start the command thread"},
                                                 {4, "could not start the command thread"}};
  for (const auto& [allowed, text] : refused)
    v.push_back({.name = "ThreadStartRefusedAfter" + std::to_string(allowed),
                 .env = {"LD_PRELOAD=" ROBUST_THREAD_LIMIT,
                         "ROBUST_THREADS_ALLOWED=" + std::to_string(allowed)},
                 .exit = 1,
                 .shows = "Error: " + text + ": resource temporarily unavailable",
                 .plainOnly = true});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Matrix, Endings, testing::ValuesIn(endings()),
                         [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace robust
