// The terminal around a run: an output that goes away, stalls or was closed, a signal while
// the tool is ending, being stopped and continued by job control, and a terminal that does
// not know its size.
// Each run holds in step 4, whose stand-in sleeps, until the test acts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/sys.h"
#include "tests/e2e/screen.h"
#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

bool raw(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

// `orlavex | head -c 100`: the screen goes to a pipe whose reader leaves after 100 bytes.
class OutputGone : public testing_support::superuserTest<> {};

TEST_F(OutputGone, ClosedPipeEndsTheRunWithAnErrorAndTheTerminalRestored) {
  sandbox box;
  const std::string fifo = box.dir() + "/screen";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ptyOptions l = box.launchOf(toolBinary(), kHoldInAptUpdate);
  l.stdoutFile = fifo;
  ptySession s(l);
  size_t got = 0;
  char buf[100];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got < sizeof buf && std::chrono::steady_clock::now() < deadline) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(reader, buf, sizeof buf - got);
    if (n > 0) got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, sizeof buf) << "the tool wrote no screen";
  ::close(reader);

  auto status = s.wait(10s);
  ASSERT_TRUE(status) << "the tool went on with nobody reading its screen:\n" << s.output();
  EXPECT_EQ(termSignal(*status), 0) << "wait status " << *status;
  EXPECT_EQ(exitCode(*status), 1) << "wait status " << *status;
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
  EXPECT_NE(withoutCarriageReturns(s.output()).find("Error: error writing output: broken pipe\n"),
            std::string::npos)
      << s.output();
}

// A first SIGTERM that arrives while a quit key's end is stuck on a stopped terminal is
// dropped: the end completes when output flows again, with the terminal restored.
class SignalWhileEnding : public testing_support::superuserTest<> {};

TEST_F(SignalWhileEnding, IsDroppedUntilTheTerminalIsRestored) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    sandbox box;
    ptySession s(box.launchOf(toolBinary(), kHoldInAptUpdate));
    ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
    s.stopOutput();
    s.type("q");
    std::this_thread::sleep_for(300ms);
    s.signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(s.wait(1ms)) << "the tool ended although it could not write";
    s.resumeOutput();
    auto status = s.wait(10s);
    ASSERT_TRUE(status) << s.output();
    EXPECT_EQ(termSignal(*status), 0) << "wait status " << *status;
    EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
    EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
    EXPECT_NE(s.output().find(kEndSequences), std::string::npos);
  }
}

// A terminal that stops reading (an SSH connection that stalls, flow control) holds up the
// screen only: the steps go on meanwhile, and the screen catches up once output resumes
// within the second that the end waits for it.
class StalledOutput : public testing_support::superuserTest<> {};

TEST_F(StalledOutput, StepsGoOnAndTheScreenCatchesUpAfterwards) {
  sandbox box;
  ptySession s(box.launchOf(toolBinary(), {}));
  ASSERT_TRUE(s.waitFor("Orlavex", 20s)) << s.output();
  s.stopOutput();
  const auto stalled = std::chrono::steady_clock::now();
  size_t ran = 0;
  while (std::chrono::steady_clock::now() - stalled < 3s && (ran = box.probes().size()) < 21)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran, 21u) << "the steps waited for the terminal";
  size_t resumed = s.output().size();
  s.resumeOutput();

  auto status = s.wait(20s);
  ASSERT_TRUE(status) << s.output();
  EXPECT_EQ(exitCode(*status), 0) << "wait status " << *status;
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
  const std::string after = s.output().substr(resumed);
  size_t done = after.find("Setup complete! You should reboot now.");
  EXPECT_NE(done, std::string::npos) << after;
  EXPECT_GT(after.find(kEndSequences), done) << after;
  EXPECT_EQ(box.probes().size(), 21u);
}

// An end whose output never takes its last frame (the terminal stays stopped, or the
// screen goes to a pipe that nobody reads) gives the output up after about a second and
// ends with its status, the terminal restored. Signals meanwhile: after a quit key they
// wait for that end; after a SIGTERM that began the end, the next one ends the process at
// once, the terminal restored as well.
struct stuckEnd {
  std::string name;
  bool toPipe;   // the screen goes to a pipe nobody reads, else to the stopped terminal
  int first;     // 0: the quit key begins the end, else this signal
};

void PrintTo(const stuckEnd& c, std::ostream* os) { *os << c.name; }

class StuckEnd : public testing_support::superuserTest<::testing::TestWithParam<stuckEnd>> {};

TEST_P(StuckEnd, EndsAfterASecondOrAtTheNextSignalWithTheTerminalRestored) {
  const stuckEnd& c = GetParam();
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary(), kHoldInAptUpdate);
  std::string fifo;
  int reader = -1;
  if (c.toPipe) {
    fifo = box.dir() + "/screen";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    l.stdoutFile = fifo;
  }
  ptySession s(l);
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  if (c.toPipe) {
    // Fill the pipe to the brim, as the screen of a long run would.
    base::Fd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler.valid());
    const std::string block(4096, ' ');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  } else {
    s.stopOutput();
  }
  const auto began = std::chrono::steady_clock::now();
  if (c.first == 0) {
    s.type("q");
  } else {
    s.signal(c.first);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(s.wait(1ms)) << "the tool ended before its output could take the end";
  s.signal(SIGTERM);
  s.signal(SIGINT);
  auto status = s.wait(10s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(status) << "the end did not end";
  EXPECT_LT(took, 3s);
  if (c.first == 0) {
    EXPECT_EQ(termSignal(*status), 0) << "wait status " << *status;
    EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
    EXPECT_GT(took, 800ms) << "the end gave its output up too soon";
  } else {
    // Both came before the tool looked: either may be the one it took first.
    EXPECT_TRUE(termSignal(*status) == SIGTERM || termSignal(*status) == SIGINT)
        << "wait status " << *status;
    EXPECT_LT(took, 800ms) << "the second signal did not end the process at once";
  }
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
  if (!c.toPipe) s.resumeOutput();
  s.readFor(50ms);
  if (reader >= 0) ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(Terminal, StuckEnd,
                         ::testing::Values(stuckEnd{"StoppedTerminalQuitKey", false, 0},
                                           stuckEnd{"StoppedTerminalSigterm", false, SIGTERM},
                                           stuckEnd{"UnreadPipeQuitKey", true, 0},
                                           stuckEnd{"UnreadPipeSigint", true, SIGINT}),
                         [](const auto& i) { return i.param.name; });

// Started with standard output closed, the tool opens it on /dev/null before anything else
// takes the number: the screen goes nowhere, and the run goes on as ever.
class ClosedOutput : public testing_support::superuserTest<> {};

TEST_F(ClosedOutput, TheScreenGoesToDevNullAndTheRunGoesOn) {
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary(), kHoldInAptUpdate);
  l.closedFds = {1};
  ptySession s(l);
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  s.type("q");
  auto status = s.wait(10s);
  ASSERT_TRUE(status) << s.output();
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status << "\n" << s.output();
  EXPECT_EQ(s.output().find("Error"), std::string::npos) << s.output();
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
}

// kill -TSTP gives the terminal back to the shell; kill -CONT takes it again and paints
// the whole frame anew, below whatever the shell wrote meanwhile.
class JobControl : public testing_support::superuserTest<> {};

TEST_F(JobControl, StopRestoresTheTerminalAndContinueTakesItBackAndRepaints) {
  sandbox box;
  ptySession s(box.launchOf(toolBinary(), kHoldInAptUpdate));
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  ASSERT_TRUE(raw(s.attributes()));

  size_t stopped = s.output().size();
  s.signal(SIGTSTP);
  ASSERT_TRUE(s.waitUntil([&] { return sameAttributes(s.attributes(), s.initialAttributes()); },
                          5s))
      << "the terminal was not given back";
  ASSERT_TRUE(s.waitFor(kEndSequences, 5s, stopped)) << s.output().substr(stopped);
  // Given back, the terminal stays as it is: no frame is painted over the shell.
  s.readFor(300ms);
  std::string meanwhile = s.output().substr(stopped);
  EXPECT_EQ(meanwhile.substr(meanwhile.find(kEndSequences) + kEndSequences.size()), "");

  size_t continued = s.output().size();
  s.signal(SIGCONT);
  ASSERT_TRUE(s.waitUntil([&] { return raw(s.attributes()); }, 5s)) << "not raw again";
  ASSERT_TRUE(s.waitFor("press q to quit", 5s, continued)) << s.output().substr(continued);
  std::string again = s.output().substr(continued);
  size_t start = again.find("\x1b[?25l\x1b[?2004h");
  size_t title = again.find("Orlavex");
  ASSERT_NE(start, std::string::npos) << again;
  ASSERT_NE(title, std::string::npos) << "the frame was not painted whole: " << again;
  EXPECT_LT(start, title);
  // From the line the cursor is on: no move up into the shell's lines first.
  std::string before = again.substr(0, title);
  EXPECT_EQ(before.find("A"), std::string::npos) << before;
  EXPECT_NE(before.find('\r'), std::string::npos) << before;

  s.type("q");
  auto status = s.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
  EXPECT_NE(s.output().find(kEndSequences, continued), std::string::npos);
}


// Started with SIGTSTP ignored (as under nohup-like parents), the tool leaves it ignored.
TEST_F(JobControl, StopIgnoredAtStartStaysIgnored) {
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary(), kHoldInAptUpdate);
  l.ignoredSignals = {SIGTSTP};
  ptySession s(l);
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  EXPECT_FALSE(s.catches(SIGTSTP));
  s.signal(SIGTSTP);
  s.readFor(300ms);
  EXPECT_TRUE(raw(s.attributes()));
  s.type("q");
  auto status = s.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
}

// A terminal that reports 0 columns or 0 rows does not know that side: lines are not cut
// along it and, without columns, the bar keeps its full 40 columns. Quit in the middle of
// a step, the screen is still whole: an emulator of 100 by 40 shows exactly
// the view, nothing of an earlier spinner frame or step line beside or above it.
struct sizeCase {
  std::string name;
  unsigned short cols, rows;
};

void PrintTo(const sizeCase& c, std::ostream* os) { *os << c.name; }

class UnknownSize : public testing_support::superuserTest<testing::TestWithParam<sizeCase>> {};

TEST_P(UnknownSize, ScreenIsWholeWithTheWholeBar) {
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary(), kHoldInAptUpdate);
  l.cols = GetParam().cols;
  l.rows = GetParam().rows;
  ptySession s(l);
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  s.readFor(300ms);  // the size report has been delivered and painted by now
  s.type("q");
  auto status = s.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));

  e2e::screen v(40, 100);
  v.feed(s.output());
  std::vector<std::string> rows = v.rows();
  ASSERT_EQ(rows.size(), 11u) << s.output();
  const std::vector<std::string> steady = {
      "\u26a1 Orlavex", std::string(10, ' '), "  \u2713 Configuring needrestart",
      "  \u2713 Setting timezone to US Pacific", "  \u2713 Updating and upgrading packages",
      "  \u2713 Installing packages (eza, unzip)"};
  for (size_t r = 0; r < steady.size(); ++r) EXPECT_EQ(rows[r], steady[r]) << "row " << r;
  // The spinner stands in for the mark of the step that runs; its frames are braille.
  EXPECT_TRUE(std::regex_match(rows[6], std::regex("  \xe2[\xa0-\xa3][\x80-\xbf]  Installing Caddy")))
      << rows[6];
  EXPECT_EQ(rows[7], "");
  // The bar as last painted: 35 cells, filled and empty, then the percentage and counter.
  std::string bar = "  ";
  for (int i = 0; i < 35; ++i) bar += i < 16 ? "\u2588" : "\u2591";
  EXPECT_EQ(rows[8], bar + "  44%  4/9");
  EXPECT_EQ(rows[9], std::string(17, ' '));
  EXPECT_EQ(rows[10], "  press q to quit");
  EXPECT_EQ(v.cursorRow(), 11);
  EXPECT_EQ(v.cursorCol(), 0);
}

INSTANTIATE_TEST_SUITE_P(Terminal, UnknownSize,
                         testing::Values(sizeCase{"NoColumnsNoRows", 0, 0},
                                         sizeCase{"NoColumns", 0, 24},
                                         sizeCase{"NoRows", 80, 0}),
                         [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace robust
