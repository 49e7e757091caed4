// The tool while a step is still running: the live screen, its repaints, and quitting.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "tests/e2e/expected.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"
#include "tests/superuser.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testing_support::exitCode;
using testing_support::ptySession;

const std::string kFrames[] = {"\u28fe", "\u28fd", "\u28fb", "\u28bf",
                               "\u287f", "\u28df", "\u28ef", "\u28f7"};

bool isSpinnerFrame(const std::string& glyph) {
  for (const auto& f : kFrames)
    if (f == glyph) return true;
  return false;
}

class RunningStep : public testing_support::superuserTest<> {
 protected:
  void SetUp() override {
    superuserTest::SetUp();
    // Only the first command of the first step sleeps, far longer than any test waits.
    run.env = {"E2E_SLEEP_MATCH=sed -i s/*", "E2E_SLEEP_SECONDS=30"};
  }

  // Waits until the first command has been started and is asleep in its stand-in.
  void waitUntilFirstCommandRuns(ptySession& s) {
    ASSERT_TRUE(s.waitFor("Configuring needrestart", 10s)) << s.output();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto records = box.records();
      ASSERT_TRUE(records);
      if (!records->empty()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first command never ran";
      s.wait(20ms);
    }
  }

  sandbox box;
  toolRun run;
};

TEST_F(RunningStep, QuitKeyEndsAtOnceWithoutWaitingForTheStep) {
  ptySession s(ptyFor(box, run));
  waitUntilFirstCommandRuns(s);
  auto pressed = std::chrono::steady_clock::now();
  s.type("q");
  auto status = s.wait(10s);
  auto took = std::chrono::steady_clock::now() - pressed;
  ASSERT_TRUE(status) << "the tool did not end:\n" << s.output();
  EXPECT_EQ(exitCode(*status), 130);  // ended early, by q
  // The stand-in sleeps 30 s; the tool must not have waited for it.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(testing_support::sameAttributes(s.attributes(), s.initialAttributes()));

  screen scr(run.rows, run.cols);
  scr.feed(s.output());
  auto rows = scr.rows();
  // The last line of the live view holds only blanks, erased at the end.
  ASSERT_EQ(rows.size(), 7u) << s.output();
  EXPECT_EQ(rows[0], "\u26a1 Orlavex");
  EXPECT_EQ(rows[1], std::string(10, ' '));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rows[2], m, std::regex("  (.+)  Configuring needrestart")))
      << rows[2];
  EXPECT_TRUE(isSpinnerFrame(m[1].str())) << m[1].str();
  EXPECT_EQ(scr.at(2, 2).fg, color::palette(205));
  EXPECT_FALSE(scr.at(2, 2).bold);
  EXPECT_EQ(rows[3], "");
  EXPECT_EQ(rows[4], "  " + repeat("\u2591", 35) + "   0%  0/9");
  EXPECT_EQ(rows[5], std::string(17, ' '));
  EXPECT_EQ(rows[6], "  press q to quit");
  for (int c = 2; c < 17; ++c) EXPECT_EQ(scr.at(6, c).fg, color::palette(241)) << c;
  EXPECT_TRUE(scr.cursorVisible());

  // Nothing after the sleeping command was started.
  auto records = box.records();
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, firstRecords(1));
}

TEST_F(RunningStep, SpinnerRepaintRewritesOnlyTheSpinnerLine) {
  ptySession s(ptyFor(box, run));
  waitUntilFirstCommandRuns(s);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (paintedFrames(s.output()).size() < 4 && std::chrono::steady_clock::now() < deadline)
    s.wait(20ms);
  s.type("q");
  ASSERT_TRUE(s.wait(10s)) << s.output();

  auto frames = paintedFrames(s.output());
  ASSERT_GE(frames.size(), 4u) << s.output();
  // The first frame is a full paint from column 1. Should it have come before the size
  // was known (no erase-to-end in it), the full repaint at the new width follows it,
  // and the comparison starts there.
  ASSERT_EQ(frames[0].rfind("\r", 0), 0u) << frames[0];
  size_t full = frames[0].find("\x1b[0K") == std::string::npos ? 1 : 0;
  const std::string& first = frames[full];
  const std::string& second = frames[full + 1];
  ASSERT_NE(first.find("\x1b[0K"), std::string::npos) << first;

  // Eight lines: title, blanks, spinner line, empty, bar, the three-line quit hint.
  std::smatch m;
  const std::regex spinnerLine("  \x1b\\[38;5;205m(.+) \x1b\\[0m Configuring needrestart");
  ASSERT_TRUE(std::regex_search(first, m, spinnerLine)) << first;
  std::string firstGlyph = m[1].str();
  ASSERT_TRUE(std::regex_search(second, m, spinnerLine)) << second;
  std::string secondGlyph = m[1].str();
  EXPECT_TRUE(isSpinnerFrame(secondGlyph)) << secondGlyph;
  EXPECT_NE(firstGlyph, secondGlyph);

  // Up seven lines to the first line, down past the title and its blank line, the new
  // spinner line, down past the empty line, the bar and two hint lines; the last line is
  // equal and left as it is; back to column 1.
  const std::string expected = "\x1b[7A\x1b[B\x1b[B  \x1b[38;5;205m" + secondGlyph +
                               " \x1b[0m Configuring needrestart\x1b[0K\r\n" +
                               "\x1b[B\x1b[B\x1b[B\x1b[B\x1b[80D";
  EXPECT_EQ(second, expected);

  // On the emulator the whole live view is still there after the partial repaint.
  std::string upToSecond = s.output().substr(0, s.output().find(second) + second.size());
  screen scr(run.rows, run.cols);
  scr.feed(upToSecond);
  auto rows = scr.rows();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], "\u26a1 Orlavex");
  EXPECT_EQ(rows[2], "  " + secondGlyph + "  Configuring needrestart");
  EXPECT_EQ(rows[4], "  " + repeat("\u2591", 35) + "   0%  0/9");
  EXPECT_EQ(rows[6], "  press q to quit");
  EXPECT_EQ(rows[7], std::string(17, ' '));
  EXPECT_EQ(scr.cursorRow(), 7);
  EXPECT_EQ(scr.cursorCol(), 0);
}

}  // namespace
}  // namespace e2e
