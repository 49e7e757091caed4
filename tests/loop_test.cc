/*
 * Runs the probe program in a pseudo-terminal and checks what the UI loop does to that terminal:
 * start and end sequences, raw mode, key and resize delivery, redirected streams and forced stops.
 * Each test starts a session, waits for text that proves the probe has reached a known state,
 * sends input, and then waits for the exit status. Input sent before the first frame could arrive
 * before raw mode is set, so the waits are part of what is tested. Terminal attributes are
 * compared with those saved before the probe started.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/files.h"
#include "tests/pty_session.h"
#include "tests/sequences.h"

using namespace std::chrono_literals;
using testing_support::environmentWith;
using testing_support::exitCode;
using testing_support::kEndSequences;
using testing_support::kStartSequences;
using testing_support::ptyOptions;
using testing_support::ptySession;
using testing_support::slurp;

namespace {

// Options for one probe run: LOOP_PROBE is the program path, args follow it, and TERM is fixed so
// that the output does not depend on the caller's terminal.
ptyOptions probe(std::vector<std::string> args = {}) {
  ptyOptions o;
  o.argv = {LOOP_PROBE};
  for (auto& a : args) o.argv.push_back(a);
  o.env = environmentWith({"TERM=xterm-256color"});
  return o;
}

// Starts the probe and waits for its first frame.
void waitStarted(ptySession& s) { ASSERT_TRUE(s.waitFor("probe keys=", 5s)) << s.output(); }

TEST(Loop, StartsWithCursorHiddenAndPasteOnThenFirstFrameWithCr) {
  ptySession s(probe());
  waitStarted(s);
  // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
  // written before the start sequences.
  ASSERT_EQ(s.output().rfind(kStartSequences, 0), 0u) << s.output();
  EXPECT_EQ(s.output()[kStartSequences.size()], '\r');
  s.type("q");
  auto st = s.wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(exitCode(*st), 0);
}

// Compares whole flag words, so a flag cleared beyond the lists fails just as a listed flag left
// set does.
TEST(Loop, RawModeClearsExactlyTheListedFlagsAndIsRestored) {
  ptySession s(probe());
  waitStarted(s);
  termios before = s.initialAttributes();
  termios raw = s.attributes();
  const tcflag_t iflags = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
  const tcflag_t lflags = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  EXPECT_EQ(raw.c_iflag, before.c_iflag & ~iflags);
  EXPECT_EQ(raw.c_oflag, before.c_oflag & ~tcflag_t(OPOST));
  EXPECT_EQ(raw.c_lflag, before.c_lflag & ~lflags);
  // The character size is a multi-bit field, so its old value is masked out before CS8 is put in.
  EXPECT_EQ(raw.c_cflag, (before.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8);
  // VMIN 1 with VTIME 0 makes a read block until at least one byte arrives, with no timer.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  s.type("q");
  ASSERT_TRUE(s.wait(5s));
  // The probe has ended by now; the session still holds the master side, through which the
  // attributes can be read.
  EXPECT_TRUE(testing_support::sameAttributes(s.attributes(), before));
}

// One way to quit: empty keys means nothing is typed, and signal 0 means none is sent.
struct QuitCase {
  const char* name;
  std::string keys;
  int signal;
};

class LoopQuits : public testing::TestWithParam<QuitCase> {};

TEST_P(LoopQuits, PaintsFinalViewRestoresTerminalAndExitsZero) {
  ptySession s(probe());
  waitStarted(s);
  // An ordinary key is shown first, which proves that the loop is handling input before the quit
  // is sent.
  s.type("a");
  ASSERT_TRUE(s.waitFor("keys=<a>", 5s)) << s.output();
  if (!GetParam().keys.empty()) s.type(GetParam().keys);
  if (GetParam().signal) s.signal(GetParam().signal);
  auto st = s.wait(5s);
  ASSERT_TRUE(st) << s.output();
  EXPECT_EQ(exitCode(*st), 0);
  EXPECT_TRUE(s.output().ends_with(kEndSequences)) << s.output();
  EXPECT_TRUE(testing_support::sameAttributes(s.attributes(), s.initialAttributes()));
}

// In raw mode ISIG is off, so the ctrlc case arrives as byte 0x03 and is handled as a key, while
// the sigint case sends a real signal.
INSTANTIATE_TEST_SUITE_P(
    Keys, LoopQuits,
    testing::Values(QuitCase{"q", "q", 0}, QuitCase{"ctrlc", "\x03", 0},
                    QuitCase{"qBetweenControlBytes", "\r q\t", 0},
                    QuitCase{"sigterm", "", SIGTERM}, QuitCase{"sigint", "", SIGINT}),
    [](const auto& i) { return std::string(i.param.name); });

// Each wait before the next input keeps separate writes from being read together. That matters
// because "qq" written at once is expected as the single key name "qq", which does not equal "q"
// and so does not quit; likewise a pasted q becomes "[q]".
TEST(Loop, KeysThatDoNotQuitReachTheModel) {
  ptySession s(probe());
  waitStarted(s);
  s.type("Q");
  ASSERT_TRUE(s.waitFor("<Q>", 5s));
  s.type("qq");
  ASSERT_TRUE(s.waitFor("<qq>", 5s));
  s.type("\x1bq");
  ASSERT_TRUE(s.waitFor("<alt+q>", 5s));
  s.type("\x1b[200~q\x1b[201~");
  ASSERT_TRUE(s.waitFor("<[q]>", 5s)) << s.output();
  EXPECT_FALSE(s.wait(100ms));  // still running
  s.type("q");
  ASSERT_TRUE(s.wait(5s));
}

TEST(Loop, ResizeReachesTheModel) {
  ptySession s(probe());
  // Waiting for the starting width first shows that the later change to 100 comes from the resize
  // and not from the size read at startup.
  ASSERT_TRUE(s.waitFor("cols=80", 5s)) << s.output();
  s.resize(100, 30);
  ASSERT_TRUE(s.waitFor("cols=100", 5s)) << s.output();
  s.type("q");
  ASSERT_TRUE(s.wait(5s));
}

// With /dev/null as standard input, the typed q can reach the probe only if it reads from its
// controlling terminal.
TEST(Loop, StandardInputRedirectedReadsKeysFromTheTerminal) {
  ptyOptions o = probe();
  o.stdinFile = "/dev/null";
  ptySession s(o);
  waitStarted(s);
  s.type("q");
  auto st = s.wait(5s);
  ASSERT_TRUE(st) << s.output();
  EXPECT_EQ(exitCode(*st), 0);
  EXPECT_TRUE(testing_support::sameAttributes(s.attributes(), s.initialAttributes()));
}

TEST(Loop, NoTerminalAtAllIsAnErrorWithNothingOnStandardOutput) {
  char dir[] = "/tmp/loop-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string out = std::string(dir) + "/stdout";
  ptyOptions o = probe();
  o.noTerminal = true;
  o.stdoutFile = out;
  ptySession s(o);
  auto st = s.wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(exitCode(*st), 1);
  // Without a terminal the session reads the child's standard error from a pipe, so this exact
  // match covers that stream alone.
  EXPECT_EQ(s.output(), "Error: could not open a new TTY: open /dev/tty: no such device or address\n");
  EXPECT_EQ(slurp(out), "");
  std::remove(out.c_str());
  rmdir(dir);
}

TEST(Loop, OutputToAFileGetsFramesWithoutSizeOrErase) {
  char dir[] = "/tmp/loop-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string out = std::string(dir) + "/stdout";
  ptyOptions o = probe();
  o.stdoutFile = out;
  ptySession s(o);
  // Polls the file for up to about 2 seconds (100 rounds of 20 ms), since frames written there
  // never pass through the session's output.
  for (int i = 0; i < 100 && slurp(out).find("probe") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  s.type("a");
  for (int i = 0; i < 100 && slurp(out).find("<a>") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  s.type("q");
  auto st = s.wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(exitCode(*st), 0);
  std::string got = slurp(out);
  // The exact text depends on the waits above: each state is painted before the next key. The
  // width stays 0 because no resize message arrives, and the second frame moves up one line to
  // paint over the first.
  EXPECT_EQ(got, kStartSequences + "\rprobe keys= cols=0\r\n\x1b[D" +
                     "\x1b[Aprobe keys=<a> cols=0\r\n\x1b[D" + kEndSequences)
      << testing::PrintToString(got);
  std::remove(out.c_str());
  rmdir(dir);
}

// One planted failure: args and keys trigger it, description is the exception text expected in the
// report, and errorLine says whether the "program was killed" line must appear too.
struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  std::string keys;
  std::string description;
  bool errorLine;
};

class LoopFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(LoopFaults, ForcedStopRestoresTerminalReportsAndExitsOne) {
  const FaultCase& c = GetParam();
  ptySession s(probe(c.args));
  // The init case has no keys and throws before any frame is painted, so waiting for a frame there
  // would only time out.
  if (!c.keys.empty()) {
    waitStarted(s);
    s.type(c.keys);
  }
  auto st = s.wait(5s);
  ASSERT_TRUE(st) << s.output();
  EXPECT_EQ(exitCode(*st), 1);
  // The report follows the restore, so the terminal turns its line feeds into CR LF again.
  std::string out = s.output();
  for (size_t p; (p = out.find("\r\n")) != std::string::npos;) out.replace(p, 2, "\n");
  EXPECT_NE(out.find("Caught panic:\n\n" + c.description + "\n\nRestoring terminal...\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("trace of the failing thread"), std::string::npos);
  EXPECT_NE(out.find(kEndSequences), std::string::npos);
  // Comparing the two booleans also checks absence: the line must be missing for the init and
  // update cases.
  EXPECT_EQ(out.find("Error: program was killed: context canceled") != std::string::npos,
            c.errorLine);
  EXPECT_TRUE(testing_support::sameAttributes(s.attributes(), s.initialAttributes()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoopFaults,
    testing::Values(FaultCase{"init", {"--init-throws"}, "", "init failed on purpose", false},
                    FaultCase{"update", {}, "x", "update failed on purpose", false},
                    FaultCase{"command", {}, "c", "command failed on purpose", true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
