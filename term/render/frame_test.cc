#include "term/render/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace term {
namespace {

using ::testing::ElementsAre;

constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

struct sizeChange {
  int columns, rows;
};

struct frameCase {
  const char* name;
  int width, height;
  std::vector<std::string> before;   // views painted first, in order
  std::optional<sizeChange> resize;  // size reported after them, if any
  std::string view;                  // the pending view of the paint under test
  std::string want;                  // the bytes that paint writes
  int wantLinesPainted;
  friend void PrintTo(const frameCase& c, std::ostream* os) { *os << c.name; }
};

std::string red(std::string_view s) { return std::string(kRed) + std::string(s) + kReset; }

const std::vector<frameCase>& frameCases() {
  static const std::vector<frameCase> cases = {
      {"FirstFrameOfLetterAndLineFeed", 80, 24, {}, {}, "a\n",
       "\r" "a" "\x1b[0K" "\r\n" "\x1b[0K" "\x1b[80D", 2},
      {"OnlyTheChangedMiddleLineIsRewritten", 80, 24, {"a\nb\n"}, {}, "a\nc\n",
       "\x1b[2A" "\x1b[B" "c" "\x1b[0K" "\r\n" "\x1b[80D", 3},
      {"OneLineUpIsWrittenWithoutNumber", 80, 24, {"a\nb"}, {}, "a\nc",
       "\x1b[A" "\x1b[B" "c" "\x1b[0K" "\x1b[80D", 2},
      {"UnchangedViewWritesNothing", 80, 24, {"a\nb\n"}, {}, "a\nb\n", "", 3},
      {"NothingPendingWritesNothing", 80, 24, {"a\nb\n"}, {}, "", "", 3},
      {"ShorterFrameErasesBelowAndDropsTheCount", 80, 24, {"a\nb\nc\n"}, {}, "x\n",
       "\x1b[3A" "x" "\x1b[0K" "\r\n" "\x1b[0K" "\x1b[0J" "\x1b[80D", 2},
      // A shrinking frame whose last line is unchanged rewrites that line, since the erase
      // below starts on it.
      {"ShorterFrameRewritesAnUnchangedLastLine", 80, 24, {"a\nb\nc"}, {}, "a\nb",
       "\x1b[2A" "\x1b[B" "b" "\x1b[0K" "\x1b[0J" "\x1b[80D", 2},
      // A shrinking frame whose last line fills the width erases before writing it, since
      // the cursor rests on that line's last cell afterwards.
      {"ShorterFrameWithFullLastLineErasesFirst", 2, 24, {"a\nb"}, {}, "cd",
       "\x1b[A" "\x1b[0J" "cd" "\x1b[2D", 1},
      // Past the old frame's last line the cursor moves with a line feed, which scrolls at
      // the bottom of the screen where cursor down would not.
      {"LongerFrameLeavesTheOldLastLineWithLineFeed", 80, 24, {"a"}, {}, "a\nb",
       "\r\n" "b" "\x1b[0K" "\x1b[80D", 2},
      {"LongerFrameWritesTheNewLines", 80, 24, {"a\nb"}, {}, "a\nc\nd",
       "\x1b[A" "\x1b[B" "c" "\x1b[0K" "\r\n" "d" "\x1b[0K" "\x1b[80D", 3},
      {"HeightCutKeepsTheLastRows", 80, 3, {}, {}, "1\n2\n3\n4\n5",
       "\r" "3" "\x1b[0K" "\r\n" "4" "\x1b[0K" "\r\n" "5" "\x1b[0K" "\x1b[80D", 3},
      {"HeightCutLinesAreComparedAfterTheCut", 80, 3, {"1\n2\n3\n4\n5"}, {}, "0\n2\n3\n4\n6",
       "\x1b[2A" "\x1b[B" "\x1b[B" "6" "\x1b[0K" "\x1b[80D", 3},
      {"WideLineIsCutAndKeepsItsColourReset", 5, 24, {}, {}, red("abcdefgh"),
       "\r" + red("abcde") + "\x1b[5D", 1},
      {"WideCharacterCrossingTheEdgeLeavesRoomToErase", 5, 24, {}, {}, "abcd\xe4\xb8\xad",
       "\r" "abcd" "\x1b[0K" "\x1b[5D", 1},
      {"WidthIsCountedInCellsNotBytes", 4, 24, {}, {}, "\xe4\xb8\xad\xe6\x96\x87",
       "\r" "\xe4\xb8\xad\xe6\x96\x87" "\x1b[4D", 1},
      {"EscapesTakeNoCells", 3, 24, {}, {}, red("ab"), "\r" + red("ab") + "\x1b[0K" "\x1b[3D", 1},
      {"CutLineIsComparedUncut", 5, 24, {"abcdefgh\nx"}, {}, "abcdefgh\ny",
       "\x1b[A" "\x1b[B" "y" "\x1b[0K" "\x1b[5D", 2},
      {"ResizeRewritesEveryLineStartingWithCarriageReturn", 80, 24, {"a\nb\n"},
       sizeChange{60, 24}, "a\nb\n",
       "\x1b[2A" "\r" "a" "\x1b[0K" "\r\n" "b" "\x1b[0K" "\r\n" "\x1b[0K" "\x1b[60D", 3},
      {"ResizeToFewerRowsCutsAndErases", 80, 24, {"1\n2\n3\n4"}, sizeChange{80, 2},
       "1\n2\n3\n4",
       "\x1b[3A" "\r" "3" "\x1b[0K" "\r\n" "4" "\x1b[0K" "\x1b[0J" "\x1b[80D", 2},
      {"OneSpaceIsALine", 80, 24, {}, {}, " ", "\r" " " "\x1b[0K" "\x1b[80D", 1},
      {"WidthZeroNeitherCutsNorErases", 0, 0, {}, {}, "a\n" + std::string(200, 'x'),
       "\r" "a" "\r\n" + std::string(200, 'x') + "\x1b[D", 2},
      {"WidthZeroLaterFrame", 0, 0, {"a\nb"}, {}, "a\nc", "\x1b[A" "\x1b[B" "c" "\x1b[D", 2},
      {"WidthOneMovesBackWithoutNumber", 1, 24, {}, {}, "a", "\r" "a" "\x1b[D", 1},
  };
  return cases;
}

// Paints the case's earlier views and takes its size change on `st`, then checks the
// bytes of the case's view and the lines it leaves painted.
void expectCaseBytes(frameState& st, const frameCase& c) {
  for (const std::string& v : c.before) ASSERT_FALSE(paintFrame(st, v).empty()) << v;
  if (c.resize) takeFrameSize(st, c.resize->columns, c.resize->rows);
  EXPECT_EQ(paintFrame(st, c.view), c.want);
  EXPECT_EQ(st.linesPainted, c.wantLinesPainted);
}

class paintFrameTable : public ::testing::TestWithParam<frameCase> {};

TEST_P(paintFrameTable, WritesExactlyTheseBytes) {
  const frameCase& c = GetParam();
  frameState st;
  st.width = c.width;
  st.height = c.height;
  expectCaseBytes(st, c);
}

INSTANTIATE_TEST_SUITE_P(Cases, paintFrameTable, ::testing::ValuesIn(frameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal that reported its size, a 0 in it meaning that side is unknown: what the
// terminal does not know is not cut along, yet the screen stays whole.
const std::vector<frameCase>& reportedSizeCases() {
  static const std::vector<frameCase> cases = {
      // Each line is erased from column 1 before it is written, and the paint ends with a
      // carriage return: no cell is measured, so any line may fill the terminal's width.
      {"UnknownSizeFirstFrameErasesEachLineAndEndsInColumnOne", 0, 0, {}, {},
       "a\n" + std::string(200, 'x'),
       "\r" "\x1b[0K" "a" "\r\n" "\x1b[0K" + std::string(200, 'x') + "\r", 2},
      {"UnknownSizeLaterFrameRewritesOnlyTheChangedLine", 0, 0, {"a\nb\n"}, {}, "a\nc\n",
       "\x1b[2A" "\x1b[B" "\x1b[0K" "c" "\r\n" "\r", 3},
      {"UnknownSizeShorterLineErasesTheRestOfTheLongerOne", 0, 0, {"abcdef\nx"}, {}, "ab\nx",
       "\x1b[A" "\x1b[0K" "ab" "\r\n" "\r", 2},
      {"UnknownSizeShrinkingFrameErasesFromItsLastLineFirst", 0, 0, {"a\nb\nc"}, {}, "a\nb",
       "\x1b[2A" "\x1b[B" "\x1b[0J" "b" "\r", 2},
      {"UnknownSizeLongerFrameGoesOnWithLineFeed", 0, 0, {"a"}, {}, "a\nb",
       "\r\n" "\x1b[0K" "b" "\r", 2},
      {"UnknownSizeUnchangedViewWritesNothing", 0, 0, {"a\nb"}, {}, "a\nb", "", 2},
      {"UnknownColumnsKnownRowsCutsToTheRows", 0, 2, {}, {}, "1\n2\n3",
       "\r" "\x1b[0K" "2" "\r\n" "\x1b[0K" "3" "\r", 2},
      // Only the rows unknown: the columns are kept, and the frame is the one of a known
      // width, with nothing cut away by rows.
      {"UnknownRowsKnownColumnsPaintsAtThatWidthUncut", 5, 0, {}, {}, "1\n2\n3\nabcdefgh",
       "\r" "1" "\x1b[0K" "\r\n" "2" "\x1b[0K" "\r\n" "3" "\x1b[0K" "\r\n" "abcde" "\x1b[5D", 4},
      {"KnownWidthToUnknownRewritesEveryLine", 80, 24, {"a\nb"}, sizeChange{0, 0}, "a\nb",
       "\x1b[A" "\r" "\x1b[0K" "a" "\r\n" "\x1b[0K" "b" "\r", 2},
      {"UnknownWidthToKnownRewritesEveryLine", 0, 0, {"a\nb"}, sizeChange{80, 24}, "a\nb",
       "\x1b[A" "\r" "a" "\x1b[0K" "\r\n" "b" "\x1b[0K" "\x1b[80D", 2},
  };
  return cases;
}

class paintFrameOnTerminal : public ::testing::TestWithParam<frameCase> {};

TEST_P(paintFrameOnTerminal, WritesExactlyTheseBytes) {
  const frameCase& c = GetParam();
  frameState st;
  takeFrameSize(st, c.width, c.height);
  expectCaseBytes(st, c);
}

INSTANTIATE_TEST_SUITE_P(Cases, paintFrameOnTerminal, ::testing::ValuesIn(reportedSizeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(paintFrame, KnownWidthPaintsTheSameWhetherReportedOrSetDirectly) {
  // Every case of the main table with a width: a reported size changes none of its bytes.
  for (const frameCase& c : frameCases()) {
    if (c.width <= 0) continue;
    SCOPED_TRACE(c.name);
    frameState st;
    takeFrameSize(st, c.width, c.height);
    for (const std::string& v : c.before) paintFrame(st, v);
    if (c.resize) takeFrameSize(st, c.resize->columns, c.resize->rows);
    EXPECT_EQ(paintFrame(st, c.view), c.want);
  }
}

TEST(paintFrame, RemembersTheViewAndItsLinesAfterTheHeightCut) {
  frameState st;
  st.width = 3;
  st.height = 2;
  paintFrame(st, "first\nsecond\nthird");
  EXPECT_EQ(st.lastFrame, "first\nsecond\nthird");
  // Kept uncut by width: a later frame compares against the view's own lines.
  EXPECT_THAT(st.lastLines, ElementsAre("second", "third"));

  paintFrame(st, "x\n");
  EXPECT_THAT(st.lastLines, ElementsAre("x", ""));
}

TEST(paintFrame, NothingWrittenLeavesTheStateAlone) {
  frameState st;
  st.width = 80;
  paintFrame(st, "a\nb");
  frameState before = st;
  EXPECT_EQ(paintFrame(st, ""), "");
  EXPECT_EQ(paintFrame(st, "a\nb"), "");
  EXPECT_EQ(st.lastFrame, before.lastFrame);
  EXPECT_EQ(st.lastLines, before.lastLines);
  EXPECT_EQ(st.linesPainted, before.linesPainted);
}

TEST(takeFrameSize, ForgetsTheFrameButNotTheLinesPainted) {
  frameState st;
  st.width = 80;
  paintFrame(st, "a\nb\nc");
  takeFrameSize(st, 100, 40);
  EXPECT_EQ(st.width, 100);
  EXPECT_EQ(st.height, 40);
  EXPECT_EQ(st.lastFrame, "");
  EXPECT_TRUE(st.lastLines.empty());
  EXPECT_EQ(st.linesPainted, 3);
  // The same view is new again after the size change.
  EXPECT_TRUE(framePending(st, "a\nb\nc"));
}

TEST(framePending, OnlyANewNonEmptyView) {
  frameState st;
  EXPECT_FALSE(framePending(st, ""));
  EXPECT_TRUE(framePending(st, "a"));
  paintFrame(st, "a");
  EXPECT_FALSE(framePending(st, "a"));
  EXPECT_TRUE(framePending(st, "b"));
}

TEST(paintFrame, SequenceOfFramesPaintsOnlyWhatChanged) {
  // A screen like the installer's: a spinner line that turns, the rest steady.
  frameState st;
  st.width = 20;
  st.height = 10;
  const std::string top = "\x1b[1mTitle\x1b[0m\n";
  const std::string tail = "\nbar\n";
  EXPECT_EQ(paintFrame(st, top + "| one" + tail),
            "\r" "\x1b[1mTitle\x1b[0m" "\x1b[0K" "\r\n" "| one" "\x1b[0K" "\r\n"
            "bar" "\x1b[0K" "\r\n" "\x1b[0K" "\x1b[20D");
  EXPECT_EQ(paintFrame(st, top + "/ one" + tail),
            "\x1b[3A" "\x1b[B" "/ one" "\x1b[0K" "\r\n" "\x1b[B" "\x1b[20D");
  EXPECT_EQ(paintFrame(st, top + "/ one" + tail), "");
  EXPECT_EQ(st.linesPainted, 4);
}

}  // namespace
}  // namespace term
