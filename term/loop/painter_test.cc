#include "term/loop/painter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace term {
namespace {

using namespace std::chrono_literals;
using clock = painter::clock;

const clock::time_point t0{};
constexpr std::chrono::nanoseconds kPeriod = 16'666'666ns;

std::string firstFrameAt80(std::string_view view) {
  frameState st;
  st.width = 80;
  st.height = 24;
  return paintFrame(st, view);
}

class painterTest : public ::testing::Test {
 protected:
  painterTest() { p.takeSize(80, 24); }
  // One paint at `at`, as the loop makes it.
  std::string paintAt(clock::time_point at) {
    std::string out = "left over";
    p.paintInto(out, at);
    return out;
  }
  painter p{kPeriod, t0};
};

TEST_F(painterTest, TheStartCountsAsAPaintAndOnlyTheLatestViewIsPainted) {
  EXPECT_EQ(p.dueAt(), std::nullopt) << "nothing stored yet";
  p.storeView("first\n");
  p.storeView("a\nb\n");
  EXPECT_EQ(p.dueAt(), t0 + kPeriod);
  EXPECT_EQ(paintAt(t0 + kPeriod), firstFrameAt80("a\nb\n"));
  // Nothing stored since, or the same view again: nothing is due, and a paint writes nothing.
  EXPECT_EQ(p.dueAt(), std::nullopt);
  EXPECT_EQ(paintAt(t0 + 2 * kPeriod), "");
  p.storeView("a\nb\n");
  EXPECT_EQ(p.dueAt(), std::nullopt);
  EXPECT_EQ(paintAt(t0 + 3 * kPeriod), "");
}

TEST_F(painterTest, ANewViewIsDueAPeriodAfterTheLastPaintNotAfterTheStore) {
  p.storeView("x");
  const clock::time_point painted = t0 + 5 * kPeriod;  // late: the output was slow
  ASSERT_FALSE(paintAt(painted).empty());
  p.storeView("y");
  EXPECT_EQ(p.dueAt(), painted + kPeriod);
  // The final paint at the end does not wait for the period.
  EXPECT_EQ(paintAt(painted + 1ms), "y\x1b[0K\x1b[80D");
}

TEST_F(painterTest, EmptyViewIsPaintedAsOneSpace) {
  p.storeView("");
  EXPECT_EQ(paintAt(t0 + kPeriod), "\r \x1b[0K\x1b[80D");
}

TEST_F(painterTest, SizeChangeRepaintsAViewEqualToTheForgottenFrame) {
  p.storeView("a\nb");
  ASSERT_FALSE(paintAt(t0 + kPeriod).empty());
  p.storeView("a\nb");
  EXPECT_EQ(p.dueAt(), std::nullopt);
  p.takeSize(40, 24);
  EXPECT_EQ(p.dueAt(), t0 + 2 * kPeriod);
  EXPECT_EQ(paintAt(t0 + 2 * kPeriod), "\x1b[A\ra\x1b[0K\r\nb\x1b[0K\x1b[40D");
}

TEST_F(painterTest, PausedPaintsNothingAndResumedPaintsTheWholeFrameBelow) {
  p.storeView("a\nb");
  ASSERT_FALSE(paintAt(t0 + kPeriod).empty());
  p.pause();
  p.storeView("a\nc");
  EXPECT_EQ(p.dueAt(), std::nullopt);
  EXPECT_EQ(paintAt(t0 + 9 * kPeriod), "");
  p.resumeBelow();
  // From the line the cursor is on: no move up into the shell's lines, every line anew.
  EXPECT_EQ(paintAt(t0 + 10 * kPeriod), firstFrameAt80("a\nc"));

  // Resumed with nothing new stored, the last frame is painted again.
  p.pause();
  p.resumeBelow();
  EXPECT_EQ(paintAt(t0 + 11 * kPeriod), firstFrameAt80("a\nc"));
  p.resumeBelow();  // not paused: nothing changes
  EXPECT_EQ(p.dueAt(), std::nullopt);
}

// After a resize the frame waits for the terminal's answer to the position query, two
// periods at most: answered, it is painted from the frame's first row; not answered, in
// place; and an answer that comes after that paint changes nothing.
TEST_F(painterTest, AResizeWaitsForThePositionAnswerAtMostUntilItsDeadline) {
  p.storeView("abcd\nef");
  ASSERT_FALSE(paintAt(t0 + kPeriod).empty());
  p.takeSize(2, 24);
  p.storeView("abcd\nef");
  p.awaitPosition(t0 + 3 * kPeriod);
  p.awaitPosition(t0 + 9 * kPeriod);  // a later resize does not push the deadline
  EXPECT_EQ(p.dueAt(), t0 + 3 * kPeriod);
  // An earlier query's answer came: the terminal answers, and the wait goes on.
  p.awaitLonger(t0 + 4 * kPeriod);
  EXPECT_EQ(p.dueAt(), t0 + 4 * kPeriod);
  p.takePosition(5, true);  // "abcd" now takes rows 3 and 4
  EXPECT_EQ(p.dueAt(), t0 + 2 * kPeriod);
  EXPECT_EQ(paintAt(t0 + 2 * kPeriod), "\x1b[3H\x1b[0Jab\r\nef\x1b[2D");

  p.takeSize(1, 24);
  p.storeView("abcd\nef");
  p.awaitPosition(t0 + 5 * kPeriod);
  EXPECT_EQ(p.dueAt(), t0 + 5 * kPeriod);
  EXPECT_EQ(paintAt(t0 + 5 * kPeriod), "\x1b[A\ra\r\ne\x1b[D");
  p.takePosition(9, true);
  p.storeView("x\nef");
  EXPECT_EQ(paintAt(t0 + 6 * kPeriod), "\x1b[Ax\r\n\x1b[D");
}

}  // namespace
}  // namespace term
