/*
 * Checks the emulated screen by feeding it short byte strings and reading back rows, cells and
 * cursor.
 */
#include "tests/e2e/screen.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

// The end-to-end checks lean on this helper telling written blanks from erased cells,
// wide characters from narrow ones, and palette colours from RGB ones.

TEST(Screen, KeepsWrittenTrailingBlanksButNotErasedCells) {
  screen s(4, 20);
  s.feed("ab   \r\n");
  // The return puts "xy" over "ab", and the erase clears "cdef" from column 2 on.
  s.feed("abcdef\rxy\x1b[0K\r\n");
  // Moving right writes nothing, so columns 0 to 4 read as blanks only because "z" follows.
  s.feed("\x1b[5Cz");
  EXPECT_EQ(s.row(0), "ab   ");
  EXPECT_EQ(s.row(1), "xy");
  EXPECT_EQ(s.row(2), "     z");
  EXPECT_EQ(s.row(3), "");
  EXPECT_EQ(s.rows(), (std::vector<std::string>{"ab   ", "xy", "     z"}));
}

TEST(Screen, WideCharacterTakesTwoColumns) {
  screen s(2, 20);
  s.feed("\xe2\x9a\xa1 O");  // "⚡ O"
  EXPECT_EQ(s.row(0), "\xe2\x9a\xa1 O");
  EXPECT_EQ(s.at(0, 0).width, 2);
  EXPECT_EQ(s.at(0, 1).width, 0);
  // The wide character fills columns 0 and 1 and the space column 2, which puts "O" in column 3.
  EXPECT_EQ(s.at(0, 3).text, "O");
  EXPECT_EQ(s.cursorCol(), 4);
}

TEST(Screen, ColorsStayAsTheProgramNamedThem) {
  screen s(2, 20);
  s.feed("\x1b[1;38;5;205mA\x1b[0mB\x1b[38;2;90;86;224mC\x1b[0m\x1b[38;5;3mD\x1b[0m");
  EXPECT_EQ(s.at(0, 0).fg, color::palette(205));
  EXPECT_TRUE(s.at(0, 0).bold);
  EXPECT_EQ(s.at(0, 1).fg, color{});
  EXPECT_FALSE(s.at(0, 1).bold);
  EXPECT_EQ(s.at(0, 2).fg, color::fromRgb(90, 86, 224));
  EXPECT_EQ(s.at(0, 3).fg, color::palette(3));
}

TEST(Screen, FollowsCursorMovesAndVisibility) {
  screen s(5, 20);
  // From row 2 the cursor goes up to row 0 and down to row 1, still in column 1, so "x" lands
  // after the "2". Moving back 20 stops at column 0.
  s.feed("\x1b[?25l1\r\n2\r\n3\x1b[2A\x1b[Bx\x1b[20D");
  EXPECT_FALSE(s.cursorVisible());
  EXPECT_EQ(s.row(1), "2x");
  EXPECT_EQ(s.cursorRow(), 1);
  EXPECT_EQ(s.cursorCol(), 0);
  s.feed("\x1b[?25h");
  EXPECT_TRUE(s.cursorVisible());
}

}  // namespace
}  // namespace e2e
