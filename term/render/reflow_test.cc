#include "term/render/reflow.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "term/render/frame.h"

namespace term {
namespace {

// A frame of 12 lines as a step's screen has them: at 30 columns the lines of 34, 35, 36
// and 47 cells take two rows each, so the 11 lines above the last take 15 rows.
const std::string kFrame =
    "title\n\n" + std::string(25, 'a') + "\n" + std::string(34, 'b') + "\n" +
    std::string(35, 'c') + "\n" + std::string(36, 'd') + "\n" + std::string(18, 'e') + "\n\n" +
    std::string(47, 'f') + "\n\n" + std::string(17, 'g') + "\n";

struct placeCase {
  const char* name;
  int cursorRow;            // where the cursor was after the paint at 80x24; 0 = unknown
  int columns, rows;        // the size reported after it
  int answer;               // the row the terminal gave
  bool guess;               // what the environment says
  std::vector<int> staleBefore;  // cells of an earlier frame's lines in the terminal's history
  int wantTop;
  std::vector<int> wantStale;
  bool wantReflows;         // what the terminal has shown of itself afterwards
  friend void PrintTo(const placeCase& c, std::ostream* os) { *os << c.name; }
};

class placeFrameTable : public ::testing::TestWithParam<placeCase> {};

TEST_P(placeFrameTable, StartsTheNextPaintAtTheFramesFirstRow) {
  const placeCase& c = GetParam();
  frameState st;
  takeFrameSize(st, 80, 24);
  (void)paintFrame(st, kFrame);
  st.cursorRow = c.cursorRow;
  st.staleCells = c.staleBefore;
  takeFrameSize(st, c.columns, c.rows);
  placeFrame(st, c.answer, c.guess);
  EXPECT_EQ(st.top, c.wantTop);
  EXPECT_EQ(st.wraps == frameState::wrapping::reflows, c.wantReflows);
  EXPECT_EQ(st.cursorRow, c.answer);
  // The history's stale rows change with the paint, not before it.
  EXPECT_EQ(st.staleCells, c.staleBefore);
  (void)paintFrame(st, kFrame);
  EXPECT_EQ(st.staleCells, c.wantStale);
}

const std::vector<int> kNone;
// The frame's first three lines, as they went into the history at 80 columns.
const std::vector<int> kTopThree = {5, 0, 25};

INSTANTIATE_TEST_SUITE_P(Cases, placeFrameTable, ::testing::Values(
    // tmux keeps the cursor on its row and pushes what no longer fits above into its
    // history: three of the frame's rows went there, the title, a blank and the first
    // line of 34 cells, of which the row that went holds 30.
    placeCase{"NarrowerKeptRowReflowsIntoHistory", 13, 30, 24, 13, true, kNone, 1, {5, 0, 25}, false},
    placeCase{"NarrowerKeptRowCutsOnATerminalThatCuts", 13, 30, 24, 13, false, kNone, 2, kNone, false},
    placeCase{"NarrowerCutsALineInTwo", 12, 30, 24, 12, true, kNone, 1, {5, 0, 25, 30}, false},
    // A cursor that moved on a change of columns alone is a terminal that re-wraps,
    // whatever the environment says, and it stays one for the resizes after.
    placeCase{"NarrowerMovedCursorShowsReflow", 13, 30, 24, 17, false, kNone, 2, kNone, true},
    placeCase{"NothingKnownOfTheCursorTrustsTheGuess", 0, 30, 24, 17, false, kNone, 6, kNone, false},
    // Wider than every line: each takes one row in both models.
    placeCase{"WiderAnyModelOneRowALine", 13, 120, 24, 13, true, kNone, 2, kNone, false},
    // Fewer rows: the frame's top is above the screen; 11 - 5 + 1 of its lines went up.
    placeCase{"FewerRowsPushesTheTopIntoHistory", 13, 80, 5, 5, true, kNone, 1,
              {5, 0, 25, 34, 35, 36, 18}, false},
    // More rows again: the terminal brought the history's latest rows back, the stale
    // rows first, and the paint starts over them.
    placeCase{"MoreRowsBringsTheStaleRowsBack", 0, 80, 24, 15, true, kTopThree, 1, kNone, false},
    placeCase{"MoreRowsBringsBackFewerThanWentUp", 0, 80, 24, 13, true, kTopThree, 1, {5, 0}, false},
    placeCase{"StaleRowsStayWhenNoneCameBack", 0, 80, 24, 12, true, kTopThree, 1, kTopThree, false},
    // Back at 30 columns the stale line of 25 cells takes one row, and one of 34 two.
    placeCase{"StaleRowsComeBackAtTheirWidthNow", 0, 30, 24, 20, true, {34, 25}, 2, kNone, false}));

// Sizes that come faster than frames: each answer places the frame anew from the history
// as the last paint left it, so rows pushed up at one size are not counted again at the
// next, and a size with no answer paints in place.
TEST(placeFrame, SizesBeforeThePaintPlaceFromTheHistoryTheLastPaintLeft) {
  frameState st;
  takeFrameSize(st, 80, 24);
  (void)paintFrame(st, kFrame);
  st.cursorRow = 13;
  takeFrameSize(st, 80, 5);
  placeFrame(st, 5, true);
  const std::vector<int> pushed = {5, 0, 25, 34, 35, 36, 18};
  EXPECT_EQ(st.staleOnPaint, pushed);
  takeFrameSize(st, 100, 5);
  EXPECT_EQ(st.top, 0) << "a place for the size before";
  EXPECT_EQ(st.cursorRow, 0) << "a row for the size before";
  placeFrame(st, 5, true);
  EXPECT_EQ(st.top, 1);
  EXPECT_EQ(st.staleOnPaint, pushed);
  // Taller before any paint: the history gave the frame's own rows back, nothing is stale.
  takeFrameSize(st, 80, 24);
  placeFrame(st, 13, true);
  EXPECT_EQ(st.top, 2);
  EXPECT_EQ(st.staleOnPaint, std::vector<int>{});
  (void)paintFrame(st, kFrame);
  EXPECT_EQ(st.staleCells, std::vector<int>{});
  // Pushed up and painted: now those rows are stale, and the next size starts from them.
  takeFrameSize(st, 80, 5);
  placeFrame(st, 5, true);
  (void)paintFrame(st, kFrame);
  EXPECT_EQ(st.staleCells, pushed);
  // One row taller: the history gives back its latest row, the stale line of 18 cells,
  // and the paint starts over it, on row 1 above the frame's last 5 lines.
  takeFrameSize(st, 80, 6);
  placeFrame(st, 6, true);
  EXPECT_EQ(st.top, 1);
  EXPECT_EQ(st.staleOnPaint, (std::vector<int>{5, 0, 25, 34, 35, 36}));
  takeFrameSize(st, 80, 5);
  EXPECT_EQ(paintFrame(st, kFrame).substr(0, 4), "[4A") << "no answer: in place";
  EXPECT_EQ(st.staleCells, pushed);
}

TEST(placeFrame, NothingPaintedStartsAtTheCursorsRow) {
  frameState st;
  takeFrameSize(st, 30, 24);
  placeFrame(st, 9, true);
  EXPECT_EQ(st.top, 9);
  EXPECT_EQ(paintFrame(st, "a\nb"), "\x1b[9H\x1b[0J" "a\x1b[0K\r\nb\x1b[0K\x1b[30D");
}

TEST(placeFrame, ThePlacedPaintRewritesTheWholeFrameAndThenPaintsInPlace) {
  frameState st;
  takeFrameSize(st, 80, 24);
  (void)paintFrame(st, "ab\ncd\nef");
  takeFrameSize(st, 1, 24);
  placeFrame(st, 20, true);  // "ab" and "cd" take two rows each at one column
  EXPECT_EQ(st.top, 16);
  EXPECT_EQ(paintFrame(st, "ab\ncd\nef"), "\x1b[16H\x1b[0J" "a\r\nc\r\ne\x1b[D");
  EXPECT_EQ(st.top, 0);
  EXPECT_EQ(st.cursorRow, 18);
  // The next frame is painted in place, as every frame without a resize is.
  EXPECT_EQ(paintFrame(st, "ab\nxd\nef"), "\x1b[2A\x1b[B" "x\r\n\x1b[D");
  EXPECT_EQ(st.cursorRow, 18);
}

// tmux takes an erase of the whole screen from its first cell for a clear that moves the
// screen into its history: a frame placed on row 1 erases the rows below it, and its
// first row by its first line's erase to the end of the line.
TEST(placeFrame, AFramePlacedOnTheFirstRowNeverErasesFromTheFirstCell) {
  frameState st;
  takeFrameSize(st, 80, 24);
  placeFrame(st, 1, true);
  EXPECT_EQ(paintFrame(st, "a\nb"), "\x1b[2H\x1b[0J\x1b[H" "a\x1b[0K\r\nb\x1b[0K\x1b[80D");
  takeFrameSize(st, 80, 1);
  placeFrame(st, 1, true);
  EXPECT_EQ(paintFrame(st, "a\nb"), "\x1b[H\x1b[2K" "b\x1b[0K\x1b[80D");
}

TEST(placeFrame, TheCursorsRowFollowsThePaintsToTheBottomOfTheScreen) {
  frameState st;
  takeFrameSize(st, 80, 5);
  placeFrame(st, 3, true);
  (void)paintFrame(st, "a\nb");
  EXPECT_EQ(st.cursorRow, 4);
  (void)paintFrame(st, "a\nb\nc\nd\ne");  // two rows past the bottom: the screen scrolls
  EXPECT_EQ(st.cursorRow, 5);
  (void)paintFrame(st, "x");
  EXPECT_EQ(st.cursorRow, 1);
}

TEST(reflowsByEnvironment, OnlyTerminalsKnownToCutLinesCutThem) {
  struct envCase {
    reflowEnv env;
    bool reflows;
  };
  const std::vector<envCase> cases = {
      {{}, true},
      {{.term = "xterm-256color"}, true},
      {{.tmux = "/tmp/tmux-0/default,1,0", .term = "screen"}, true},
      {{.term = "xterm-kitty", .kittyWindowId = "1"}, true},
      {{.term = "xterm-256color", .vteVersion = "7006"}, true},
      {{.wtSession = "id"}, true},
      {{.termProgram = "iTerm.app"}, true},
      {{.konsoleVersion = "230800"}, true},
      {{.term = "xterm", .xtermVersion = "XTerm(379)"}, false},
      {{.term = "linux"}, false},
      // The name the terminal gave comes first: xterm over SSH, which sets no variable,
      // and tmux inside xterm, whose pane is what re-wraps.
      {{.term = "xterm-256color", .name = "XTerm(379)"}, false},
      {{.tmux = "/tmp/tmux-0/default,1,0", .name = "XTerm(390)"}, false},
      {{.term = "screen", .xtermVersion = "XTerm(379)", .name = "tmux 3.3a"}, true},
      // A name that says nothing of the lines leaves it to the variables.
      {{.xtermVersion = "XTerm(379)", .name = "libvterm(0.3)"}, false},
      {{.name = "libvterm(0.3)"}, true},
      // tmux inside xterm: the pane is what re-wraps.
      {{.tmux = "/tmp/tmux-0/default,1,0", .term = "tmux-256color", .xtermVersion = "XTerm(379)"},
       true},
  };
  for (const envCase& c : cases)
    EXPECT_EQ(reflowsByEnvironment(c.env), c.reflows)
        << "TMUX=" << c.env.tmux << " TERM=" << c.env.term << " XTERM_VERSION=" << c.env.xtermVersion;
}

}  // namespace
}  // namespace term
