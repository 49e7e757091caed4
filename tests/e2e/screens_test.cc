// The tool's final screens as a terminal emulator shows them, after whole runs against
// the stand-in programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/e2e/expected.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"
#include "tests/superuser.h"

namespace e2e {
namespace {

using testing_support::exitCode;

const color kDefault{};
const std::string kFilled = "\u2588";
const std::string kEmpty = "\u2591";

class FinalScreen : public testing_support::superuserTest<> {
 protected:
  // Runs the tool to its end and shows its output on an emulator of the same size.
  std::unique_ptr<screen> runAndShow(const toolRun& run) {
    result = runToEnd(box, run);
    auto s = std::make_unique<screen>(run.rows, run.cols);
    s->feed(result.output);
    return s;
  }

  // The final screen's `count` rows above the cursor, with nothing below it. They start
  // at the top, or lower when the first frame came before the size and wrapped
  // (firstFrameBeforeSize); `top` is then the row they start at.
  std::vector<std::string> finalRows(const screen& s, int count) {
    auto rows = rowsAboveCursor(s, count, top);
    if (!firstFrameBeforeSize(result.output)) {
      EXPECT_EQ(top, 0) << "rows above the screen";
    }
    for (int r = s.cursorRow(); r < s.height(); ++r) {
      EXPECT_EQ(s.row(r), "") << "row " << r;
    }
    EXPECT_EQ(s.cursorCol(), 0);
    return rows;
  }

  sandbox box;
  finishedRun result;
  int top = 0;
};

// Checks that `count` cells of `row` from column `from` carry `fg` and the bold flag.
void expectCells(const screen& s, int row, int from, int count, color fg, bool bold = false) {
  for (int c = from; c < from + count; ++c) {
    cell x = s.at(row, c);
    EXPECT_EQ(x.fg, fg) << "row " << row << " column " << c << " \"" << x.text << "\"";
    EXPECT_EQ(x.bold, bold) << "row " << row << " column " << c << " \"" << x.text << "\"";
  }
}

// The palette entry of filled cell `i` of a 35-cell bar.
uint8_t entryOf35(int i) {
  if (i <= 3) return 62;
  if (i <= 12) return 98;
  if (i <= 17) return 134;
  if (i <= 22) return 135;
  if (i <= 33) return 171;
  return 207;
}

void expectTitle(const screen& s, int row) {
  EXPECT_EQ(s.at(row, 0).text, "\u26a1");
  expectCells(s, row, 0, 1, color::palette(205), true);
  expectCells(s, row, 2, 8, color::palette(205), true);
}

TEST_F(FinalScreen, SuccessShowsNineChecksFullBarAndRebootLine) {
  toolRun run;
  auto s = runAndShow(run);
  ASSERT_TRUE(result.status) << "the tool did not end:\n" << result.output;
  EXPECT_EQ(exitCode(*result.status), 0);
  EXPECT_TRUE(result.attributesRestored);

  EXPECT_EQ(finalRows(*s, 15), successRows(80, 35));
  expectTitle(*s, top);
  for (int r = top + 2; r <= top + 10; ++r) {
    EXPECT_EQ(s->at(r, 2).text, "\u2713");
    expectCells(*s, r, 2, 1, color::palette(42));
    expectCells(*s, r, 3, 10, kDefault);  // the blank and the bare step name
  }
  const int bar = top + 12;
  for (int i = 0; i < 35; ++i) {
    EXPECT_EQ(s->at(bar, 2 + i).text, kFilled) << "cell " << i;
    expectCells(*s, bar, 2 + i, 1, color::palette(entryOf35(i)));
  }
  expectCells(*s, bar, 37, 7, kDefault);  // " 100%" and the two blanks
  expectCells(*s, bar, 44, 3, color::palette(241));
  expectCells(*s, top + 14, 0, 40, color::palette(42));
  // The final screen stays, with the cursor shown again below its last visible line.
  EXPECT_TRUE(s->cursorVisible());
}

TEST_F(FinalScreen, FailedCommandEndsTheRunWithCrossAndErrorLine) {
  toolRun run;
  run.env = {"E2E_FAIL_MATCH=apt update -y", "E2E_FAIL_STATUS=1"};
  auto s = runAndShow(run);
  ASSERT_TRUE(result.status) << "the tool did not end:\n" << result.output;
  EXPECT_EQ(exitCode(*result.status), 1);
  EXPECT_TRUE(result.attributesRestored);

  std::vector<std::string> rows = {"\u26a1 Orlavex", std::string(10, ' ')};
  for (int i = 0; i < 4; ++i) rows.push_back("  \u2713 " + stepNames()[i]);
  rows.push_back("  \u2717 Installing Caddy");
  rows.push_back("");
  rows.push_back("  " + repeat(kFilled, 16) + repeat(kEmpty, 19) + "  44%  4/9");
  rows.push_back("");
  rows.push_back("  Error: Installing Caddy: exit status 1");
  EXPECT_EQ(finalRows(*s, 11), rows);
  // Below the screen, once the terminal is restored: which command, and where its output is.
  EXPECT_EQ(result.afterEnd,
            "Failed: step 5 \"Installing Caddy\", command 4: apt update -y (exit status 1)\r\n"
            "Last lines of its output (the whole log: orlavex.log):\r\n"
            "  E: apt update -y: failing as the test asked\r\n");

  expectTitle(*s, top);
  expectCells(*s, top + 6, 2, 1, color::palette(196));
  expectCells(*s, top + 6, 3, 10, kDefault);
  const int bar = top + 8;
  for (int i = 0; i < 16; ++i) {
    uint8_t want = i <= 3 ? 62 : i <= 12 ? 98 : 134;
    expectCells(*s, bar, 2 + i, 1, color::palette(want));
  }
  expectCells(*s, bar, 18, 19, color::palette(59));
  expectCells(*s, bar, 44, 3, color::palette(241));
  expectCells(*s, top + 10, 0, 40, color::palette(196));

  // Nothing after the failed command ran: "apt install caddy -y" above all.
  auto records = box.records();
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, firstRecords(10));
}

struct widthCase {
  unsigned short cols;
  int cells;  // bar cells: the bar's width (columns - 10, at most 40) less 5 for "100%"
};

void PrintTo(const widthCase& c, std::ostream* os) { *os << c.cols << " columns"; }

class FinalScreenWidth : public FinalScreen, public testing::WithParamInterface<widthCase> {};

TEST_P(FinalScreenWidth, BarFollowsTheTerminalWidthAndLinesAreCutNotWrapped) {
  toolRun run;
  run.cols = GetParam().cols;
  auto s = runAndShow(run);
  ASSERT_TRUE(result.status) << "the tool did not end:\n" << result.output;
  EXPECT_EQ(exitCode(*result.status), 0);
  EXPECT_EQ(finalRows(*s, 15), successRows(run.cols, GetParam().cells));
  const int bar = top + 12;

  // Every filled cell lies on the gradient's cube entries, in their order, from the
  // first to the last.
  const auto& entries = gradientEntries();
  size_t at = 0;
  for (int i = 0; i < GetParam().cells; ++i) {
    color fg = s->at(bar, 2 + i).fg;
    ASSERT_EQ(fg.k, color::kind::indexed) << "cell " << i;
    auto found = std::find(entries.begin() + at, entries.end(), fg.index);
    ASSERT_NE(found, entries.end()) << "cell " << i << " has " << fg;
    at = static_cast<size_t>(found - entries.begin());
  }
  EXPECT_EQ(s->at(bar, 2).fg, color::palette(62));
  EXPECT_EQ(s->at(bar, 1 + GetParam().cells).fg, color::palette(207));
}

INSTANTIATE_TEST_SUITE_P(Columns, FinalScreenWidth,
                         testing::Values(widthCase{120, 35}, widthCase{45, 30},
                                         widthCase{30, 15}),
                         [](const auto& i) { return std::to_string(i.param.cols) + "cols"; });

// A terminal that reports 0 columns or 0 rows (a serial console before stty sets a size)
// does not know that side. The tool still keeps its screen whole: the final screen, in an
// emulator of any size that holds it, is exactly the final view, with nothing of an
// earlier frame beside or above it. The columns, when known, still cut the lines and size
// the bar; unknown, the bar is as wide as without a terminal.
struct reportedSize {
  const char* name;
  unsigned short cols, rows;
};

void PrintTo(const reportedSize& c, std::ostream* os) { *os << c.cols << "x" << c.rows; }

class FinalScreenOfUnknownSize : public FinalScreen,
                                 public testing::WithParamInterface<reportedSize> {};

TEST_P(FinalScreenOfUnknownSize, IsExactlyTheFinalViewInEmulatorsOfEverySize) {
  toolRun run;
  run.cols = GetParam().cols;
  run.rows = GetParam().rows;
  // Every command takes a while, so that spinner frames and finished steps take turns on
  // the same lines, a longer line under a shorter one among them.
  run.env = {"E2E_SLEEP_MATCH=*", "E2E_SLEEP_SECONDS=0.15"};
  result = runToEnd(box, run);
  ASSERT_TRUE(result.status) << "the tool did not end:\n" << result.output;
  EXPECT_EQ(exitCode(*result.status), 0);
  EXPECT_TRUE(result.attributesRestored);

  // The terminal's own size, a wide one, and the smallest that holds the screen.
  const struct {
    int rows, cols;
  } emulators[] = {{24, 80}, {40, 100}, {16, 48}};
  for (const auto& e : emulators) {
    SCOPED_TRACE(std::to_string(e.cols) + "x" + std::to_string(e.rows) + " emulator");
    screen s(e.rows, e.cols);
    s.feed(result.output);
    EXPECT_EQ(s.rows(), successRows(e.cols, 35)) << "the output:\n" << result.output;
    EXPECT_EQ(s.cursorRow(), 15);
    EXPECT_EQ(s.cursorCol(), 0);
    EXPECT_TRUE(s.cursorVisible());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FinalScreenOfUnknownSize,
                         testing::Values(reportedSize{"NoColumnsNoRows", 0, 0},
                                         reportedSize{"NoColumns", 0, 24},
                                         reportedSize{"NoRows", 100, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
