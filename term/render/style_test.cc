/*
 * Pins the exact bytes that applyStyle writes for the screen's texts and for awkward input, then
 * checks that styledText returns the same bytes. Expected values are assembled from the small
 * helpers below instead of the renderer's own functions, so a change in sequence order, reset or
 * padding shows up as a mismatch. Most tests pass the capability explicitly, which keeps them
 * independent of the environment; the process-wide one is tested for agreement between threads.
 * The last test feeds a single styledText a chain of calls whose order matters.
 */
#include "term/render/style.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace term {
namespace {

const std::string esc = "\x1b";
// Built from esc during start-up, so it must stay below it: globals of one file are initialised in
// the order they are defined.
const std::string reset = esc + "[0m";

// An empty text still gives the opening sequence and the reset, which is what a blank line of a
// coloured text is expected to carry.
std::string run(const std::string& params, const std::string& text) {
  return esc + "[" + params + "m" + text + reset;
}

std::string spaces(int n) { return std::string(static_cast<size_t>(n), ' '); }

const style titleStyle{true, "205", 1};
const style doneStyle{false, "42", 0};
const style errorStyle{false, "196", 0};
const style subtleStyle{false, "241", 0};
const style spinnerStyle{false, "205", 0};

// Ten columns wide: two for the lightning sign, one for the space and seven for the word. The
// margin line expected below it is therefore ten spaces.
const std::string title = "\u26a1 Orlavex";
// Splits into three lines, since the text after the last line feed counts even when empty: widths
// 0, 17 and 0, so both blank lines are padded with 17 spaces.
const std::string quitHint = "\n  press q to quit\n";
const std::string success = "  Setup complete! You should reboot now.";

// The parameters each style of the screen carries under one capability.
struct screenParams {
  capability cap;
  std::string title, done, error, subtle, spinner;
};

TEST(ApplyStyle, StyledPiecesOfTheScreen) {
  // Bold and colour share one sequence, bold first. A palette index keeps its 38;5 form under true
  // colour, and becomes a single bright code under 16 colours.
  const std::vector<screenParams> cases = {
      {capability::trueColor, "1;38;5;205", "38;5;42", "38;5;196", "38;5;241", "38;5;205"},
      {capability::ansi256, "1;38;5;205", "38;5;42", "38;5;196", "38;5;241", "38;5;205"},
      {capability::ansi16, "1;95", "92", "91", "90", "95"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cap));
    EXPECT_EQ(applyStyle(titleStyle, title, c.cap), run(c.title, title) + "\n" + spaces(10));
    EXPECT_EQ(applyStyle(doneStyle, "\u2713", c.cap), run(c.done, "\u2713"));
    EXPECT_EQ(applyStyle(errorStyle, "\u2717", c.cap), run(c.error, "\u2717"));
    EXPECT_EQ(applyStyle(spinnerStyle, "\u28fe ", c.cap), run(c.spinner, "\u28fe "));
    EXPECT_EQ(applyStyle(subtleStyle, "0/9", c.cap), run(c.subtle, "0/9"));
    EXPECT_EQ(applyStyle(subtleStyle, quitHint, c.cap), run(c.subtle, "") + spaces(17) + "\n" +
                                                            run(c.subtle, "  press q to quit") +
                                                            "\n" + run(c.subtle, "") + spaces(17));
    EXPECT_EQ(applyStyle(doneStyle, success, c.cap), run(c.done, success));
    EXPECT_EQ(applyStyle(errorStyle, "  Error: Installing Caddy: exit status 1", c.cap),
              run(c.error, "  Error: Installing Caddy: exit status 1"));
  }
}

TEST(ApplyStyle, NoColorKeepsOnlyTheSpaces) {
  const capability none = capability::noColor;
  // Without colour the bold flag is dropped too, but the margin line stays, so the layout takes
  // the same cells under every capability tested here.
  EXPECT_EQ(applyStyle(titleStyle, title, none), title + "\n" + spaces(10));
  EXPECT_EQ(applyStyle(doneStyle, "\u2713", none), "\u2713");
  EXPECT_EQ(applyStyle(subtleStyle, quitHint, none),
            spaces(17) + "\n  press q to quit\n" + spaces(17));
  EXPECT_EQ(applyStyle(doneStyle, success, none), success);
}

TEST(ApplyStyle, MultiLineTextIsPaddedToTheWidestLine) {
  const capability c = capability::ansi256;
  // "⚡" takes two columns, so "⚡x" is as wide as "abc" and needs no padding.
  EXPECT_EQ(applyStyle(errorStyle, "a\n\u26a1x\nabc\n", c),
            run("38;5;196", "a") + spaces(2) + "\n" + run("38;5;196", "\u26a1x") + "\n" +
                run("38;5;196", "abc") + "\n" + run("38;5;196", "") + spaces(3));
  EXPECT_EQ(applyStyle(errorStyle, "a\nbb", capability::noColor), "a \nbb");
}

TEST(ApplyStyle, MarginLinesAreAsWideAsTheWidestLine) {
  const style twoLines{false, "42", 2};
  EXPECT_EQ(
      applyStyle(twoLines, "ab\nabcd", capability::ansi16),
      run("92", "ab") + spaces(2) + "\n" + run("92", "abcd") + "\n" + spaces(4) + "\n" + spaces(4));
  // Empty text is still one line, of width 0, so the margin adds a line feed and no spaces.
  EXPECT_EQ(applyStyle(style{false, "", 1}, "", capability::ansi256), "\n");
}

TEST(ApplyStyle, TabsAndCarriageReturns) {
  const capability c = capability::ansi256;
  EXPECT_EQ(applyStyle(doneStyle, "a\tb", c), run("38;5;42", "a    b"));
  // The widest line has two columns, so "c" gets one space, placed after the reset.
  EXPECT_EQ(applyStyle(doneStyle, "ab\r\nc", c),
            run("38;5;42", "ab") + "\n" + run("38;5;42", "c") + " ");
  // A tab counts four columns when the lines are padded.
  EXPECT_EQ(applyStyle(doneStyle, "\t\nx", capability::noColor),
            spaces(4) + "\n" + "x" + spaces(3));
  // A CR without LF is not a line break.
  EXPECT_EQ(applyStyle(doneStyle, "a\rb", c), run("38;5;42", "a\rb"));
}

TEST(ApplyStyle, UnfinishedEscapeAtLineEndIsDropped) {
  // Left in place, the padding or the reset after it would become part of the sequence.
  const style plain{};
  EXPECT_EQ(applyStyle(plain, "ab\nc\x1b", capability::noColor), "ab\nc ");
  // One pass over the tail is not enough here: the line is scanned again after each cut until it
  // ends in "c", then padded from width 1 to 2.
  EXPECT_EQ(applyStyle(plain, "ab\nc\x1b\x1b", capability::noColor), "ab\nc ");
  EXPECT_EQ(applyStyle(plain, "ab\nc\x1b[3", capability::noColor), "ab\nc ");
  EXPECT_EQ(applyStyle(plain, "ab\nc\x1b]0;title", capability::noColor), "ab\nc ");
  const style red{.foreground = "196"};
  EXPECT_EQ(applyStyle(red, "x\x1b[", capability::ansi256), "\x1b[38;5;196mx\x1b[0m");
  // Finished sequences stay.
  EXPECT_EQ(applyStyle(plain, "a\x1b[1m\nbc", capability::noColor), "a\x1b[1m \nbc");
}

TEST(ApplyStyle, StyleWithoutColor) {
  EXPECT_EQ(applyStyle(style{true, "", 0}, "x", capability::ansi256), run("1", "x"));
  // A foreground that yields no parameters is left out, and bold still applies.
  EXPECT_EQ(applyStyle(style{true, "not a colour", 0}, "x", capability::ansi16), run("1", "x"));
  EXPECT_EQ(applyStyle(style{}, "x", capability::trueColor), "x");
  EXPECT_EQ(applyStyle(style{true, "205", 0}, "x", capability::noColor), "x");
}

TEST(ApplyStyle, ProcessCapabilityIsDecidedOnceForAllThreads) {
  // The threads race on the first call when no earlier test has made it.
  std::vector<capability> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector already at full size, so the writes need no
  // lock; the results are read only after the joins.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = processTextCapability(); });
  for (auto& t : threads) t.join();
  const capability decided = processTextCapability();
  for (capability c : seen) EXPECT_EQ(c, decided);
  EXPECT_EQ(applyStyle(titleStyle, title), applyStyle(titleStyle, title, decided));
}

// Each call changes one input of the call before (or none), so a piece kept too long shows.
TEST(StyledText, FollowsEveryChangeOfStyleTextAndCapability) {
  struct call {
    style s;
    std::string text;
    capability cap;
  };
  // The repeated first call must return the kept text. The last call has the first one's inputs
  // again, but only the latest result is held, so it has to be styled anew.
  const std::vector<call> calls = {
      {subtleStyle, "3/9", capability::ansi256},
      {subtleStyle, "3/9", capability::ansi256},
      {subtleStyle, "4/9", capability::ansi256},
      {subtleStyle, "4/9", capability::ansi16},
      {subtleStyle, "4/9", capability::noColor},
      {subtleStyle, "4/9", capability::ansi256},
      {style{false, "42", 0}, "4/9", capability::ansi256},
      {style{true, "42", 0}, "4/9", capability::ansi256},
      {style{true, "42", 2}, "4/9", capability::ansi256},
      {style{true, "42", 2}, "4/9\n5/9", capability::ansi256},
      {style{true, "42", 2}, "", capability::ansi256},
      {subtleStyle, "3/9", capability::ansi256},
  };
  // Shared by all the calls on purpose: a new object for each would start empty and never return a
  // kept text.
  styledText kept;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const call& c = calls[i];
    EXPECT_EQ(kept.get(c.s, c.text, c.cap), applyStyle(c.s, c.text, c.cap));
  }
}

}  // namespace
}  // namespace term
