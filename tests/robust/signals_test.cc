// A second interrupt or termination signal while the tool is still ending ends the process
// at once by that signal, with the terminal's modes already restored.
//
// To make "still ending" certain rather than likely, the terminal's output is stopped
// (flow control) before the first signal: the tool's end cannot finish while it cannot
// write, for the second that it waits for the output.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

struct signalPair {
  std::string name;
  int first, second;
};

void PrintTo(const signalPair& p, std::ostream* os) { *os << p.name; }

class SecondSignal : public testing_support::superuserTest<testing::TestWithParam<signalPair>> {};

TEST_P(SecondSignal, EndsTheProcessAtOnceWithTheTerminalRestored) {
  const signalPair& p = GetParam();
  for (int run = 0; run < runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    sandbox box;
    ptySession s(box.launchOf(toolBinary(), kHoldInAptUpdate));
    ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
    ASSERT_TRUE(s.catches(SIGINT) && s.catches(SIGTERM)) << "the tool is not listening";

    s.stopOutput();
    s.signal(p.first);
    // It is ending, and stuck there until its output may flow again or a second passes.
    ASSERT_FALSE(s.wait(200ms)) << "the tool ended although it could not write";

    s.signal(p.second);
    auto status = s.wait(500ms);
    ASSERT_TRUE(status) << "the second signal did not end the tool at once";
    EXPECT_EQ(termSignal(*status), p.second) << "wait status " << *status;
    EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
    s.resumeOutput();
    s.readFor(50ms);
    EXPECT_EQ(s.output().find(kEndSequences), std::string::npos);
  }
}

// The same stuck end, but without a second signal: once the terminal takes output again
// within the second the end waits for it, the end completes as usual. The stop itself
// harms nothing.
class StoppedTerminal : public testing_support::superuserTest<> {};

TEST_F(StoppedTerminal, EndCompletesOnceOutputFlowsAgain) {
  for (int run = 0; run < runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    sandbox box;
    ptySession s(box.launchOf(toolBinary(), kHoldInAptUpdate));
    ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
    s.stopOutput();
    s.signal(SIGTERM);
    ASSERT_FALSE(s.wait(300ms)) << "the tool ended although it could not write";
    s.resumeOutput();
    auto status = s.wait(10s);
    ASSERT_TRUE(status) << "the tool did not finish its end";
    EXPECT_EQ(exitCode(*status), 143) << "wait status " << *status;
    EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
    EXPECT_NE(s.output().find(kEndSequences), std::string::npos);
  }
}

// Started with SIGINT and SIGTERM ignored (trap '' INT TERM), the tool leaves them ignored,
// as a shell does: neither ends the run, and the keys still do.
class IgnoredAtStart : public testing_support::superuserTest<> {};

TEST_F(IgnoredAtStart, StaysIgnoredAndTheQuitKeyStillEndsTheRun) {
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary(), kHoldInAptUpdate);
  l.ignoredSignals = {SIGINT, SIGTERM};
  ptySession s(l);
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  EXPECT_FALSE(s.catches(SIGINT) || s.catches(SIGTERM));
  s.signal(SIGTERM);
  s.signal(SIGINT);
  ASSERT_FALSE(s.wait(500ms)) << "an ignored signal ended the run";
  s.type("q");
  auto status = s.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
  EXPECT_NE(s.output().find(kEndSequences), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignal,
                         testing::Values(signalPair{"SigtermThenSigterm", SIGTERM, SIGTERM},
                                         signalPair{"SigintThenSigint", SIGINT, SIGINT},
                                         signalPair{"SigintThenSigterm", SIGINT, SIGTERM}),
                         [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace robust
