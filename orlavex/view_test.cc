/*
 * Compares the text `View` returns, escape sequences and padding included, with screens spelled
 * out by hand from small string helpers. `modelAt` supplies a model at a given step, and the tests
 * then set the end state, the error, the spinner or the width and render it. Tests that run on one
 * thread share the styled pieces `View` keeps there, so each also relies on stale pieces being
 * replaced. The last test checks that directly, against screens built on new threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "orlavex/styles.h"
#include "term/render/style.h"

namespace orlavex {
namespace {

using term::capability;

// Stands above `kTitle` and `kQuitHint` because they are built from it during start-up, in order
// of definition.
const std::string R = "\x1b[0m";
std::string sgr(const std::string& p) { return "\x1b[" + p + "m"; }
std::string spaces(int n) { return std::string(static_cast<size_t>(n), ' '); }

// The 256-colour cube entry of filled cell i of a 35-cell bar.
int cellColor(int i) {
  // The limits are tested in rising order, so each range begins after the previous one: cell 12
  // gives 98 and cell 13 gives 134. The colour depends on the cell's place in the full bar, not on
  // how many cells are filled, so a bar of 12 filled cells begins just like one of 35.
  if (i <= 3) return 62;
  if (i <= 12) return 98;
  if (i <= 17) return 134;
  if (i <= 22) return 135;
  if (i <= 33) return 171;
  return 207;
}

// Each cell carries its own colour and reset, even beside a cell of the same colour. The caller
// passes the filled count already rounded: 3 of 9 steps is 11.67 of 35 cells, hence 12, and 4 of 9
// is 15.56, hence 16. `pct` includes its leading spaces and is five columns wide.
std::string bar256(int filled, const std::string& pct) {
  std::string s;
  for (int i = 0; i < filled; ++i) s += sgr("38;5;" + std::to_string(cellColor(i))) + "\u2588" + R;
  for (int i = filled; i < 35; ++i) s += sgr("38;5;59") + "\u2591" + R;
  return s + pct;
}

// The title is 10 columns wide, as the lightning sign takes two, so its bottom margin is a row of
// 10 unstyled spaces.
const std::string kTitle = sgr("1;38;5;205") + "\u26a1 Orlavex" + R + "\n" + spaces(10) + "\n";
// The hint text begins and ends with a newline, which makes three lines. The two empty ones still
// get a colour and a reset, then 17 spaces to match the width of "  press q to quit". No newline
// follows, since `View` adds nothing after the hint.
const std::string kQuitHint = sgr("38;5;241") + R + spaces(17) + "\n" + sgr("38;5;241") +
                              "  press q to quit" + R + "\n" + sgr("38;5;241") + R + spaces(17);
// The two leading spaces and the newline come from `View`; the mark and the name are the log line
// itself.
std::string checked(const std::string& name) { return "  " + sgr("38;5;42") + "\u2713" + R + " " + name + "\n"; }
std::string counter(const std::string& c) { return "  " + sgr("38;5;241") + c + R + "\n"; }

// A model as the run leaves it, with marks and bar rendered under 256 colours.
model modelAt(int64_t current, int64_t frame = 0) {
  // `current` may be at most the number of steps, because it indexes `steps()` for the log lines.
  model m = initialModel();
  // A width of 40 leaves 35 cells beside the five columns of the percentage, which is what
  // `bar256` expects.
  m.progress = term::newBarSettings(40, capability::ansi256);
  m.spinner.frame = frame;
  // Styled here rather than taken from `checkMark`, which is rendered at start-up under whatever
  // capability the process has then.
  const std::string check = term::applyStyle(doneStyle, "\u2713", capability::ansi256);
  for (int64_t i = 0; i < current; ++i) m.logs.push_back(check + " " + steps()[static_cast<size_t>(i)].name);
  m.current = current;
  return m;
}

TEST(View, StartScreen) {
  // The space after the spinner glyph lies inside the coloured cell; the one before the name is
  // added by `View`.
  std::string want = kTitle + "  " + sgr("38;5;205") + "\u28fe " + R + " Configuring needrestart\n" +
                     "\n" + "  " + bar256(0, "   0%") + counter("0/9") + kQuitHint;
  EXPECT_EQ(View(modelAt(0), capability::ansi256), want);
}

TEST(View, MidRunScreen) {
  std::string want = kTitle + checked("Configuring needrestart") +
                     checked("Setting timezone to US Pacific") +
                     checked("Updating and upgrading packages") + "  " + sgr("38;5;205") +
                     "\u28fb " + R + " Installing packages (eza, unzip)\n" + "\n" + "  " +
                     bar256(12, "  33%") + counter("3/9") + kQuitHint;
  EXPECT_EQ(View(modelAt(3, 2), capability::ansi256), want);
}

TEST(View, SuccessScreen) {
  // With `current` equal to the step count the bar is full and no spinner row is drawn.
  model m = modelAt(9);
  m.done = true;
  std::string want = kTitle;
  for (const step& s : steps()) want += checked(s.name);
  want += "\n  " + bar256(35, " 100%") + counter("9/9") + "\n" + sgr("38;5;42") +
          "  Setup complete! You should reboot now." + R + "\n";
  EXPECT_EQ(View(m, capability::ansi256), want);
}

TEST(View, FailureScreen) {
  // The failed step adds a log line but does not advance `current`: five marks are shown while bar
  // and counter stay at 4 of 9.
  model m = modelAt(4);
  m.done = true;
  m.err = base::Error::wrap("Installing Caddy", base::Error(base::errorKind::exitStatus, 1, "exit status 1"));
  m.logs.push_back(term::applyStyle(errorStyle, "\u2717", capability::ansi256) + " Installing Caddy");
  std::string want = kTitle + checked("Configuring needrestart") +
                     checked("Setting timezone to US Pacific") +
                     checked("Updating and upgrading packages") +
                     checked("Installing packages (eza, unzip)") + "  " + sgr("38;5;196") +
                     "\u2717" + R + " Installing Caddy\n" + "\n  " + bar256(16, "  44%") +
                     counter("4/9") + "\n" + sgr("38;5;196") +
                     "  Error: Installing Caddy: exit status 1" + R + "\n";
  EXPECT_EQ(View(m, capability::ansi256), want);
}

TEST(View, MultiLineErrorIsWrappedPerLineAndPadded) {
  model m = modelAt(0);
  m.done = true;
  m.err = base::Error::wrap("Configuring needrestart", base::Error(base::errorKind::io, 0, "a\nbb"));
  std::string screen = View(m, capability::ansi256);
  // "  Error: Configuring needrestart: a" is 35 columns; "bb" is padded after its reset.
  std::string want = sgr("38;5;196") + "  Error: Configuring needrestart: a" + R + "\n" +
                     sgr("38;5;196") + "bb" + R + spaces(33) + "\n";
  // Without this stop a shorter screen would make the subtraction below wrap around and `substr`
  // throw.
  ASSERT_GE(screen.size(), want.size());
  EXPECT_EQ(screen.substr(screen.size() - want.size()), want);
}

TEST(View, SixteenColorsAndNoColor) {
  model m = modelAt(0);
  std::string s16 = View(m, capability::ansi16);
  // `rfind` with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(s16.rfind(sgr("1;95") + "\u26a1 Orlavex" + R + "\n" + spaces(10) + "\n", 0), 0u);
  EXPECT_NE(s16.find(sgr("95") + "\u28fe " + R), std::string::npos);
  EXPECT_NE(s16.find(sgr("90") + "0/9" + R), std::string::npos);

  // Without text colours the styled texts are bare but keep their padding, while the bar
  // follows its own capability.
  std::string bare = View(m, capability::noColor);
  // No step is logged at 0, so no 256-colour check mark gets into the bare screen. Two spaces
  // precede the name: the spinner cell's own and the separator.
  std::string want = "\u26a1 Orlavex\n" + spaces(10) + "\n" + "  \u28fe  Configuring needrestart\n\n" +
                     "  " + bar256(0, "   0%") + "  0/9\n" + spaces(17) + "\n  press q to quit\n" +
                     spaces(17);
  EXPECT_EQ(bare, want);
}

TEST(View, QuitWhileRunningKeepsSpinnerAndHint) {
  model m = modelAt(2, 5);  // a quit key leaves done false
  std::string s = View(m, capability::ansi256);
  EXPECT_NE(s.find(sgr("38;5;205") + "\u28df " + R + " Updating and upgrading packages\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with(kQuitHint));
}

TEST(View, ResizeChangesOnlyTheBar) {
  model wide = modelAt(3);
  model narrow = Update(wide, term::resizeMsg{45, 24}).first;
  std::string a = View(wide, capability::ansi256);
  std::string b = View(narrow, capability::ansi256);
  auto barLine = [](const std::string& s) {
    // The first empty line is the one above the bar, because the title's margin row holds spaces.
    // Adding 4 skips both newlines and the indent.
    size_t p = s.find("\n\n  ") + 4;
    return s.substr(p, s.find('\n', p) - p);
  };
  EXPECT_NE(barLine(a), barLine(b));
  EXPECT_EQ(a.substr(0, a.find("\n\n  ")), b.substr(0, b.find("\n\n  ")));
  EXPECT_TRUE(barLine(b).ends_with("  33%  " + sgr("38;5;241") + "3/9" + R));
  // 45 columns: a 35-column bar, 30 cells and the percentage.
  size_t cells = 0;
  // The "m" that ends each colour sequence ties a match to the start of a cell.
  for (size_t p = 0; (p = barLine(b).find("m\u2591", p)) != std::string::npos; ++p) ++cells;
  for (size_t p = 0; (p = barLine(b).find("m\u2588", p)) != std::string::npos; ++p) ++cells;
  EXPECT_EQ(cells, 30u);
}

TEST(View, SpinnerFrameOutOfRangeShowsError) {
  model m = modelAt(0);
  // Frames 0 to 7 are valid, so 8 is the first one past the end. The error text is expected
  // without colour.
  m.spinner.frame = 8;
  EXPECT_NE(View(m, capability::ansi256).find("  (error) Configuring needrestart\n"), std::string::npos);
}

// The styled pieces are kept between calls on a thread; a screen built on a thread of its
// own, which has kept nothing, is the reference for every call of a run of changes.
TEST(View, KeptPiecesFollowEveryChange) {
  // The thread is joined before `s` is read, and it ends with its kept pieces, so each call starts
  // with none.
  auto fresh = [](const model& m, capability cap) {
    std::string s;
    std::thread([&] { s = View(m, cap); }).join();
    return s;
  };
  // The order matters, as each call meets the pieces left by the one before: first only the frame
  // changes, then only the capability, then the counter as well.
  std::vector<std::pair<model, capability>> calls;
  for (int64_t f = 0; f < 8; ++f) calls.emplace_back(modelAt(3, f), capability::ansi256);
  calls.emplace_back(modelAt(3, 7), capability::ansi16);
  calls.emplace_back(modelAt(3, 7), capability::noColor);
  calls.emplace_back(modelAt(4, 7), capability::ansi256);
  model restyled = modelAt(4, 7);
  // Only the spinner's style differs from the previous call; frame, text and capability stay the
  // same.
  restyled.spinner.style = errorStyle;
  calls.emplace_back(restyled, capability::ansi256);
  model failed = modelAt(4);
  failed.done = true;
  failed.err = base::Error(base::errorKind::exitStatus, 1, "Installing Caddy: exit status 1");
  calls.emplace_back(failed, capability::ansi256);
  // The new text has the same length as the old, so a comparison by length alone would show the
  // stale error.
  failed.err = base::Error(base::errorKind::exitStatus, 2, "Installing Caddy: exit status 2");
  calls.emplace_back(failed, capability::ansi256);
  // Success and failure share one kept piece, so here both its style and its text must change.
  model succeeded = modelAt(9);
  succeeded.done = true;
  calls.emplace_back(succeeded, capability::ansi256);
  // Returns from a finished screen to a running one, where the hint was last styled several calls
  // earlier.
  calls.emplace_back(modelAt(0), capability::ansi256);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(View(calls[i].first, calls[i].second), fresh(calls[i].first, calls[i].second));
  }
}

}  // namespace
}  // namespace orlavex
