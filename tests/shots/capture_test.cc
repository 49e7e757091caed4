#include "tests/shots/capture.h"

#include <gtest/gtest.h>

namespace shots {
namespace {

TEST(Capture, OccupiedRowsSpanWrittenRowsBlanksIncluded) {
  e2e::screen s(6, 10);
  EXPECT_EQ(occupiedRows(s), std::nullopt);
  // Row 1 is written, row 2 holds only written blanks, row 3 nothing, row 4 was written
  // and then erased, row 5 holds blanks again.
  s.feed("\r\nab\r\n   \r\n\r\nxyz\x1b[2K\r\n  ");
  EXPECT_EQ(occupiedRows(s), std::make_pair(1, 5));
  s.feed("\x1b[2K");
  EXPECT_EQ(occupiedRows(s), std::make_pair(1, 2));
}

TEST(Capture, GridKeepsEveryCellOfTheRows) {
  e2e::screen s(3, 6);
  s.feed("top\r\n\xe2\x9a\xa1\x1b[1;38;5;205mO\x1b[0m\x1b[38;2;9;8;7mk\x1b[0m");
  grid g = gridOf(s, 1, 1);
  EXPECT_EQ(g.cols, 6);
  ASSERT_EQ(g.rows.size(), 1u);
  ASSERT_EQ(g.rows[0].size(), 6u);
  EXPECT_EQ(g.rows[0][0].text, "\xe2\x9a\xa1");
  EXPECT_EQ(g.rows[0][0].width, 2);
  EXPECT_EQ(g.rows[0][1].width, 0);
  EXPECT_EQ(g.rows[0][2].text, "O");
  EXPECT_EQ(g.rows[0][2].fg, e2e::color::palette(205));
  EXPECT_TRUE(g.rows[0][2].bold);
  EXPECT_EQ(g.rows[0][3].fg, e2e::color::fromRgb(9, 8, 7));
  EXPECT_EQ(g.rows[0][4].text, "");

  // Through the writer: the wide character pushes the letter after it two cells on.
  EXPECT_NE(svgOf(g).find("<text x=\"28.8\" y=\"25\" fill=\"#ff5faf\" font-weight=\"bold\">O"),
            std::string::npos)
      << svgOf(g);
}

}  // namespace
}  // namespace shots
