/*
 * Feeds short byte sequences to fresh cursor models and compares the faults, cells, cursor and row
 * counts that result. The table covers the fault text of a single feed; the tests after it look at
 * the state a feed leaves behind. At a known width a sequence has to start with CR before it
 * prints, since the column is unknown until then. State is read only after an ASSERT that the feed
 * found no fault, because a model is not to be used after one.
 */
#include "fuzz/cursor_model.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace fuzz {
namespace {

using cells = std::vector<std::string>;

struct faultCase {
  const char* name;
  int width;
  std::string bytes;
  std::string fault;  // the start of the fault text; "" for none
  // GoogleTest finds this by argument-dependent lookup and shows the case's name, not a dump of
  // the struct.
  friend void PrintTo(const faultCase& c, std::ostream* os) { *os << c.name; }
};

class cursorModelFaults : public ::testing::TestWithParam<faultCase> {};

TEST_P(cursorModelFaults, FindsTheFaultOrNone) {
  cursorModel m(GetParam().width);
  const std::string fault = m.feed(GetParam().bytes);
  // Every string starts with "", so a prefix test alone would let any fault pass here.
  if (GetParam().fault.empty()) {
    EXPECT_EQ(fault, "");
  } else {
    EXPECT_TRUE(fault.starts_with(GetParam().fault)) << fault;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, cursorModelFaults,
    ::testing::ValuesIn(std::vector<faultCase>{
        {"FirstFrameFromColumnOne", 5, "\rab\x1b[0K\r\ncd\x1b[0K\x1b[A\x1b[5D", ""},
        {"TextBeforeAnyCarriageReturn", 5, "ab", "text written in an unknown column"},
        {"EraseBeforeAnyCarriageReturn", 5, "\x1b[0K", "erase to the end of the line in an"},
        {"UpAboveTheFirstLine", 5, "\r\n\x1b[2A", "cursor up above the frame's first line"},
        {"DownWhereNoRowIs", 5, "\r\n\x1b[A\x1b[2B", "cursor down past the last row"},
        {"DownToTheLastRow", 5, "\r\n\x1b[A\x1b[B", ""},
        {"FullLineFits", 3, "\rabc", ""},
        {"OneCellTooMany", 3, "\rabcd", "text past the terminal's last column"},
        {"WideCharacterAcrossTheEdge", 3, "\rab\xe4\xb8\x96", "text past the terminal's"},
        {"NoWidthNoLimit", 0, "abcdefgh\r\nxyz", ""},
        {"SgrMovesNothing", 2, "\r\x1b[1;38;5;205mab\x1b[0m", ""},
        {"EraseWholeLineIsNotThePainters", 5, "\r\x1b[2K", "a sequence the painter"},
        {"TabIsNotThePainters", 5, "\ra\tb", "a sequence the painter"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(cursorModel, TracksCellsColumnAndRows) {
  cursorModel m(4);
  // The wide character takes columns 2 and 3, so the erase blanks column 4. The second row ends in
  // the pending wrap at column 5, and the move back counts from 4.
  ASSERT_EQ(m.feed("\ra\xe4\xb8\x96\x1b[0K\r\nxyzw\x1b[4D"), "");
  EXPECT_EQ(m.cells(0), (cells{"a", "\xe4\xb8\x96", "+", ""}));
  EXPECT_EQ(m.cells(1), (cells{"x", "y", "z", "w"}));
  EXPECT_EQ(m.row(), 1);
  EXPECT_EQ(m.column(), 1);
  EXPECT_EQ(m.rows(), 2);
}

TEST(cursorModel, NewRowsAndResizedRowsAreUnknown) {
  cursorModel m(3);
  ASSERT_EQ(m.feed("\rab\x1b[0K\r\n"), "");
  EXPECT_EQ(m.cells(1), (cells{"?", "?", "?"}));
  m.resize(2);
  EXPECT_EQ(m.cells(0), (cells{"?", "?"}));
  EXPECT_EQ(m.row(), 1);
}

// As libvterm and xterm do: after the last cell is written the cursor still sits on it, so
// an erase from there takes that cell.
TEST(cursorModel, EraseInThePendingWrapTakesTheLastCell) {
  cursorModel line(3);
  ASSERT_EQ(line.feed("\rabc\x1b[0K"), "");
  EXPECT_EQ(line.cells(0), (cells{"a", "b", ""}));

  cursorModel screen(3);
  // The erase keeps the cursor's own row, so two rows remain.
  ASSERT_EQ(screen.feed("\rxyz\r\nabc\x1b[0J"), "");
  EXPECT_EQ(screen.cells(1), (cells{"a", "b", ""}));
  EXPECT_EQ(screen.rows(), 2);
}

TEST(cursorModel, EraseBelowDropsTheRowsUnderTheCursor) {
  cursorModel m(2);
  // The cursor goes up two rows but stays in column 2, so the erase spares "a" and cuts the rows
  // to one.
  ASSERT_EQ(m.feed("\ra\x1b[0K\r\nb\x1b[0K\r\nc\x1b[0K\x1b[2A\x1b[0J"), "");
  EXPECT_EQ(m.rows(), 1);
  EXPECT_EQ(m.cells(0), (cells{"a", ""}));
  EXPECT_EQ(m.feed("\x1b[B"), "cursor down past the last row, where it cannot scroll");
}

TEST(cursorModel, BackFromThePendingWrapReachesColumnOne) {
  cursorModel m(3);
  ASSERT_EQ(m.feed("\rabc"), "");
  EXPECT_EQ(m.column(), 4);
  // Column 4 counts as 3 here, and 3 - 3 = 0 is held at column 1.
  ASSERT_EQ(m.feed("\x1b[3D"), "");
  EXPECT_EQ(m.column(), 1);
}

TEST(cursorModel, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  const std::string twoWide = "\r\xe4\xb8\x96\xe4\xb8\x96";
  cursorModel right(4);
  // From the pending wrap at column 5, two back from 4 is column 2, the right half of the first
  // character; four back, below, is its left half.
  ASSERT_EQ(right.feed(twoWide + "\x1b[2Dx"), "");
  EXPECT_EQ(right.cells(0), (cells{"", "x", "\xe4\xb8\x96", "+"}));
  cursorModel left(4);
  ASSERT_EQ(left.feed(twoWide + "\x1b[4Dx"), "");
  EXPECT_EQ(left.cells(0), (cells{"x", "", "\xe4\xb8\x96", "+"}));
}

TEST(cursorModel, RenderIsTheLineOnABlankRow) {
  // Rendering starts from a blank row, so untouched cells are "" and not "?".
  EXPECT_EQ(cursorModel::render("a\x1b[1mb\x1b[0m", 4), (cells{"a", "b", "", ""}));
  EXPECT_EQ(cursorModel::render("e\xcc\x81", 2), (cells{"e\xcc\x81", ""}));
  EXPECT_EQ(cursorModel::render("", 2), (cells{"", ""}));
}

}  // namespace
}  // namespace fuzz
