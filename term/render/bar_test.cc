/*
 * Checks drawBar byte for byte: expected bars are built from cell and repeat and compared with
 * what it returns for chosen widths, fractions and colour capabilities. The percentage text takes
 * five columns, so a width of 40 leaves 35 cells and a width of 6 leaves one. Most tests name
 * their capability and so do not depend on the environment; those on the BarEnv fixture set the
 * colour variables and let newBarSettings decide. The closing test alternates settings because
 * drawBar keeps its last bar per thread.
 */
#include "term/render/bar.h"

#include "term/render/colorvars_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/sys.h"
#include "term/render/width.h"

namespace term {
namespace {

const std::string esc = "\x1b";
const std::string full = "\u2588", shade = "\u2591";

// One coloured cell as appendRun writes it for a single parameter text: cell("90", shade) is
// ESC[90m, the glyph, ESC[0m. Expectations built from it demand an introducer and a reset around
// every cell, so merging neighbours of equal colour would fail them.
std::string cell(const std::string& params, const std::string& glyph) {
  return esc + "[" + params + "m" + glyph + esc + "[0m";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

struct stepCase {
  int current, filled, empty;
  std::string percent;
};

TEST(DrawBar, WorkedExampleAtWidthForty) {
  // Filled is 35 * current / 9 rounded: step 4 gives 15.56 and so 16 cells, step 5 gives 19.44 and
  // so 19.
  const std::vector<stepCase> cases = {
      {0, 0, 35, "   0%"},  {1, 4, 31, "  11%"},  {2, 8, 27, "  22%"},  {3, 12, 23, "  33%"},
      {4, 16, 19, "  44%"}, {5, 19, 16, "  56%"}, {6, 23, 12, "  67%"}, {7, 27, 8, "  78%"},
      {8, 31, 4, "  89%"},  {9, 35, 0, " 100%"}};
  for (capability cap : {capability::ansi256, capability::noColor}) {
    const barSettings s = newBarSettings(40, cap);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.current);
      const std::string bar = drawBar(s, c.current / 9.0);
      EXPECT_EQ(count(bar, full), c.filled);
      EXPECT_EQ(count(bar, shade), c.empty);
      // Stops a shorter bar here: size() - 5 would wrap around as an unsigned value and substr
      // would throw.
      ASSERT_GE(bar.size(), 5u);
      EXPECT_EQ(bar.substr(bar.size() - 5), c.percent);
      EXPECT_EQ(displayWidth(bar), 40);
    }
  }
}

TEST(DrawBar, OneStepUnder256Colors) {
  // 35 / 9 is 3.89, so four cells are filled. #5A56E0 has cube levels 1, 1 and 4, hence entry 16 +
  // 36 + 6 + 4 = 62; the empty #606060 has level 1 three times, hence 59.
  EXPECT_EQ(drawBar(newBarSettings(40, capability::ansi256), 1 / 9.0),
            repeat(cell("38;5;62", full), 4) + repeat(cell("38;5;59", shade), 31) + "  11%");
}

TEST(DrawBar, FailedAtStepFourUnder256Colors) {
  // 16 cells are filled: the same 4 and 9 as in the full bar below, then 3 of its next 5. A cell's
  // colour depends on its place in the whole bar, not on how much is filled.
  EXPECT_EQ(drawBar(newBarSettings(40, capability::ansi256), 4 / 9.0),
            repeat(cell("38;5;62", full), 4) + repeat(cell("38;5;98", full), 9) +
                repeat(cell("38;5;134", full), 3) + repeat(cell("38;5;59", shade), 19) + "  44%");
}

TEST(DrawBar, FullBarUnder256And16Colors) {
  EXPECT_EQ(drawBar(newBarSettings(40, capability::ansi256), 1.0),
            repeat(cell("38;5;62", full), 4) + repeat(cell("38;5;98", full), 9) +
                repeat(cell("38;5;134", full), 5) + repeat(cell("38;5;135", full), 5) +
                repeat(cell("38;5;171", full), 11) + cell("38;5;207", full) + " 100%");
  EXPECT_EQ(drawBar(newBarSettings(40, capability::ansi16), 1.0),
            repeat(cell("94", full), 13) + repeat(cell("95", full), 22) + " 100%");
}

TEST(DrawBar, TrueColorCellsCarryTheirOwnBytes) {
  const std::string bar = drawBar(newBarSettings(40, capability::trueColor), 1.0);
  const std::string c0 = cell("38;2;90;86;224", full);
  ASSERT_EQ(bar.substr(0, c0.size()), c0);
  EXPECT_EQ(bar.substr(c0.size(), cell("38;2;97;87;224", full).size()),
            cell("38;2;97;87;224", full));
  // Cell 17 of 0 to 34 has p = 17 / 34 = 0.5, the exact middle of the gradient; the split below
  // checks its place.
  EXPECT_NE(bar.find(cell("38;2;174;97;234", full)), std::string::npos);
  const std::string last = cell("38;2;238;111;248", full) + " 100%";
  EXPECT_EQ(bar.substr(bar.size() - last.size()), last);
  EXPECT_EQ(count(bar, esc + "[0m"), 35);

  // Cell 17 sits after 17 earlier cells; find it by splitting at the resets.
  std::vector<std::string> cells;
  size_t from = 0;
  for (size_t at = bar.find(esc + "[0m"); at != std::string::npos;
       at = bar.find(esc + "[0m", from)) {
    // at + 4 takes the four bytes of the reset along, so a piece equals a cell() text. The
    // percentage has no reset after it and is left out.
    cells.push_back(bar.substr(from, at + 4 - from));
    from = at + 4;
  }
  ASSERT_EQ(cells.size(), 35u);
  EXPECT_EQ(cells[17], cell("38;2;174;97;234", full));
}

TEST(DrawBar, EmptyCellUnderEachCapability) {
  EXPECT_EQ(drawBar(newBarSettings(6, capability::trueColor), 0),
            cell("38;2;96;96;96", shade) + "   0%");
  EXPECT_EQ(drawBar(newBarSettings(6, capability::ansi256), 0), cell("38;5;59", shade) + "   0%");
  EXPECT_EQ(drawBar(newBarSettings(6, capability::ansi16), 0), cell("90", shade) + "   0%");
  EXPECT_EQ(drawBar(newBarSettings(6, capability::noColor), 0), shade + "   0%");
}

TEST(DrawBar, SingleFilledCellTakesTheMiddleOfTheGradient) {
  // Ten cells at 1 / 9 round to one filled cell. Its p is set to 0.5, since i / (total - 1) would
  // be 0 and show the start colour.
  const std::vector<std::pair<capability, std::string>> cases = {
      {capability::trueColor,
       cell("38;2;174;97;234", full) + repeat(cell("38;2;96;96;96", shade), 9)},
      {capability::ansi256, cell("38;5;134", full) + repeat(cell("38;5;59", shade), 9)},
      {capability::ansi16, cell("95", full) + repeat(cell("90", shade), 9)},
      {capability::noColor, full + repeat(shade, 9)},
  };
  for (const auto& [cap, cells] : cases)
    EXPECT_EQ(drawBar(newBarSettings(15, cap), 1 / 9.0), cells + "  11%");
}

TEST(DrawBar, OneCellBar) {
  const barSettings s = newBarSettings(6, capability::trueColor);
  const std::string middle = cell("38;2;174;97;234", full);
  EXPECT_EQ(drawBar(s, 0.4), cell("38;2;96;96;96", shade) + "  40%");
  // 1 * 0.5 rounds away from zero, so half a cell is already a filled cell.
  EXPECT_EQ(drawBar(s, 0.5), middle + "  50%");
  EXPECT_EQ(drawBar(s, 1.0), middle + " 100%");
}

TEST(DrawBar, TwoCellBarRunsFromStartToEnd) {
  EXPECT_EQ(drawBar(newBarSettings(7, capability::trueColor), 1.0),
            cell("38;2;90;86;224", full) + cell("38;2;238;111;248", full) + " 100%");
}

TEST(DrawBar, FilledCountRoundsHalvesAwayFromZero) {
  // T = 10: 2.5 cells make 3, 7.5 make 8.
  const barSettings s = newBarSettings(15, capability::noColor);
  EXPECT_EQ(drawBar(s, 0.25), repeat(full, 3) + repeat(shade, 7) + "  25%");
  EXPECT_EQ(drawBar(s, 0.75), repeat(full, 8) + repeat(shade, 2) + "  75%");
  EXPECT_EQ(drawBar(s, 0.24), repeat(full, 2) + repeat(shade, 8) + "  24%");
}

TEST(DrawBar, PercentageRoundsHalvesToEven) {
  const barSettings s = newBarSettings(5, capability::noColor);
  // Width 5 leaves no cells, so the text stands alone. Eighths are exact in binary, which makes
  // 12.5 and 37.5 true ties: snprintf gives the even 12 and 38, unlike std::round, which counts
  // the cells.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.125, "  12%"},   {0.375, "  38%"},   {0.625, "  62%"}, {0.875, "  88%"},
      {0.00499, "   0%"}, {0.00501, "   1%"}, {0.995, " 100%"}, {0.994, "  99%"}};
  for (const auto& [f, text] : cases) EXPECT_EQ(drawBar(s, f), text) << f;
}

TEST(DrawBar, NoRoomForCells) {
  // -2147483647 - 1 spells INT_MIN, as 2147483648 does not fit an int before the minus applies.
  // Taking 5 columns from it in int arithmetic would overflow.
  for (int width : {5, 0, -4, -2147483647 - 1}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(drawBar(newBarSettings(width, capability::ansi256), 0.5), "  50%");
    EXPECT_EQ(drawBar(newBarSettings(width, capability::ansi256), 1.0), " 100%");
  }
}

TEST(DrawBar, FractionOutsideZeroToOne) {
  const barSettings s = newBarSettings(10, capability::noColor);
  EXPECT_EQ(drawBar(s, -0.5), repeat(shade, 5) + "   0%");
  EXPECT_EQ(drawBar(s, 1.7), repeat(full, 5) + " 100%");
  EXPECT_EQ(drawBar(s, 1e300), repeat(full, 5) + " 100%");
  // NaN fails every ordered comparison, so the clamp has to be written as !(q >= 0) to turn it
  // into 0.
  EXPECT_EQ(drawBar(s, std::nan("")), repeat(shade, 5) + "   0%");
}

TEST(DrawBar, NoColorHasNoEscapes) {
  const std::string bar = drawBar(newBarSettings(40, capability::noColor), 5 / 9.0);
  EXPECT_EQ(bar, repeat(full, 19) + repeat(shade, 16) + "  56%");
}

TEST(BarSettings, Defaults) {
  const barSettings s = newBarSettings(33, capability::ansi16);
  EXPECT_EQ(s.width, 33);
  EXPECT_EQ(s.cap, capability::ansi16);
  EXPECT_EQ(s.filledGlyph, full);
  EXPECT_EQ(s.emptyGlyph, shade);
  EXPECT_EQ(s.startColor, "#5A56E0");
  EXPECT_EQ(s.endColor, "#EE6FF8");
  EXPECT_EQ(s.emptyColor, "#606060");
}

// The colour variables cleared for one test and put back afterwards.
class BarEnv : public colorVariablesTest {
 protected:
  // Settings created while descriptor 1 is the follower side of a fresh pseudo-terminal.
  static std::optional<barSettings> createdOnTerminal(int width) {
    // The leader stays open for as long as the follower is in use, and the follower is opened only
    // after grantpt and unlockpt have succeeded.
    base::Fd leader(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!leader.valid() || ::grantpt(leader.get()) != 0 || ::unlockpt(leader.get()) != 0)
      return std::nullopt;
    const char* name = ::ptsname(leader.get());
    if (!name) return std::nullopt;
    base::Fd follower(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Test output still buffered for the real stdout would otherwise be flushed into the
    // pseudo-terminal.
    std::fflush(stdout);
    base::Fd savedOut(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    // dup2 comes last in the condition, so an early return leaves descriptor 1 as it was.
    if (!follower.valid() || !savedOut.valid() || ::dup2(follower.get(), 1) < 0)
      return std::nullopt;
    // The default capability argument is evaluated in this call, so it has to run between the two
    // dup2 calls.
    barSettings s = newBarSettings(width);
    ::dup2(savedOut.get(), 1);
    return s;
  }
};

TEST_F(BarEnv, CiMeansNoColorWhateverStdoutIs) {
  ::setenv("CI", "true", 1);
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("COLORTERM", "truecolor", 1);
  EXPECT_EQ(newBarSettings(40).cap, capability::noColor);
  const auto onTerminal = createdOnTerminal(40);
  ASSERT_TRUE(onTerminal);
  EXPECT_EQ(onTerminal->cap, capability::noColor);
}

TEST_F(BarEnv, TerminalCapabilityIgnoresTextOnlyVariables) {
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("CLICOLOR", "0", 1);
  const auto onTerminal = createdOnTerminal(30);
  ASSERT_TRUE(onTerminal);
  EXPECT_EQ(onTerminal->width, 30);
  // NO_COLOR and CLICOLOR=0 do not lower the bar's capability; it follows TERM.
  EXPECT_EQ(onTerminal->cap, capability::ansi256);
  EXPECT_EQ(drawBar(*onTerminal, 0), repeat(cell("38;5;59", shade), 25) + "   0%");
}

TEST_F(BarEnv, ForcedColorLeavesAPipedBarBare) {
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("CLICOLOR_FORCE", "1", 1);
  ::setenv("CI", "1", 1);
  const barSettings s = newBarSettings(10);
  // CLICOLOR_FORCE does not bring colour back to the bar once CI is set.
  EXPECT_EQ(s.cap, capability::noColor);
  EXPECT_EQ(drawBar(s, 1.0), repeat(full, 5) + " 100%");
}

}  // namespace
}  // namespace term

namespace term {
namespace {

// A bar kept from the call before is given again only for the same settings and fraction:
// each setting changed on its own, right after the unchanged bar, draws a bar of its own,
// and the unchanged bar drawn after it is the same as before.
TEST(DrawBar, AKeptBarFollowsEveryChangeOfSettingOrFraction) {
  const barSettings base = newBarSettings(40, capability::trueColor);
  // A copy, not a reference: the next drawBar call that draws anew overwrites the kept text, and a
  // reference would then compare it with itself. At 0.5 the bar has 18 filled and 17 empty cells,
  // so a change to either glyph or any colour shows.
  const std::string plain = drawBar(base, 0.5);
  std::vector<std::pair<std::string, barSettings>> changed;
  auto with = [&](const char* name, auto change) {
    barSettings s = base;
    change(s);
    changed.emplace_back(name, s);
  };
  with("width", [](barSettings& s) { s.width = 30; });
  with("capability", [](barSettings& s) { s.cap = capability::ansi256; });
  with("filled glyph", [](barSettings& s) { s.filledGlyph = "#"; });
  with("empty glyph", [](barSettings& s) { s.emptyGlyph = "-"; });
  with("start colour", [](barSettings& s) { s.startColor = "#000000"; });
  with("end colour", [](barSettings& s) { s.endColor = "#000000"; });
  with("empty colour", [](barSettings& s) { s.emptyColor = "#000000"; });
  for (const auto& [name, s] : changed) {
    SCOPED_TRACE(name);
    // Puts the unchanged bar back as the kept one, so that the next call differs from it in a
    // single setting.
    EXPECT_EQ(drawBar(base, 0.5), plain);
    EXPECT_NE(drawBar(s, 0.5), plain);
    EXPECT_EQ(drawBar(base, 0.5), plain);
  }
  EXPECT_NE(drawBar(base, 0.25), plain);
  EXPECT_EQ(drawBar(base, 0.5), plain);
}

}  // namespace
}  // namespace term
