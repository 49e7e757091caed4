// Resizes while a step runs, live inside tmux, which re-wraps its lines on a resize and
// answers the position query: once the next frame is painted the pane and its history
// hold the shell's lines printed before the tool, exactly once, and below them the
// current frame, exactly once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/emulators.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"
#include "tests/superuser.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kShellLines = 12;

struct size {
  int cols, rows;
};

// A tmux server of its own, with one pane that prints the shell's lines and then runs
// the tool with the sandbox's environment; its exit status goes to a file.
class tmuxPane {
 public:
  tmuxPane(const sandbox& box, size start) : box_(box) {
    std::string script = "printf 'shell line %s\\n'";
    for (int i = 1; i <= kShellLines; ++i) script += " " + std::to_string(i);
    script += "\nenv -i";
    // The pane's own TMUX tells the tool where it runs; one the tests inherited would not.
    for (const std::string& kv :
         box.environment({"E2E_SLEEP_MATCH=sed -i s/*", "E2E_SLEEP_SECONDS=60"}))
      if (!kv.starts_with("TMUX=") && !kv.starts_with("TMUX_PANE=")) script += " " + quoted(kv);
    script += " TMUX=\"$TMUX\" " + quoted(toolBinary()) + "\necho $? >" +
              quoted(box.dir() + "/status") + "\nexec sleep 600\n";
    testing_support::spit(box.dir() + "/pane.sh", script);
    server_.emplace("cd " + quoted(box.dir()) + " && exec sh pane.sh", start.cols, start.rows);
  }

  bool ok() const { return server_->ok(); }
  bool run(const std::string& args) const { return server_->run(args); }
  void resize(size s) const { server_->resize(s.cols, s.rows); }
  // The pane's history and screen, without the blank rows at the bottom.
  std::vector<std::string> everything() const { return server_->capture(true); }
  std::vector<std::string> screen() const { return server_->capture(false); }
  std::string status() const { return testing_support::slurp(box_.dir() + "/status"); }

 private:
  const sandbox& box_;
  std::optional<tmuxServer> server_;
};

// The spinner's glyph, whichever frame of it was painted, as "*".
std::string spinnerAsStar(std::string line) {
  static const std::regex kSpinner("\u28fe|\u28fd|\u28fb|\u28bf|\u287f|\u28df|\u28ef|\u28f7");
  return std::regex_replace(line, kSpinner, "*");
}

// The frame of the first step at `cols` columns, row by row, blanks at the end left out.
std::vector<std::string> frameAt(int cols) {
  const int cells = std::min(cols - 10, 40) - 5;
  std::string bar = "  ";
  for (int i = 0; i < cells; ++i) bar += "\u2591";
  bar += "   0%  0/9";
  std::vector<std::string> rows;
  for (const char* line : {"\u26a1 Orlavex", "", "  *  Configuring needrestart", ""})
    rows.push_back(cutToColumns(line, cols));
  rows.push_back(cutToColumns(bar, cols));
  rows.push_back("");
  rows.push_back(cutToColumns("  press q to quit", cols));
  return rows;
}

std::vector<std::string> shellLines() {
  std::vector<std::string> lines;
  for (int i = 1; i <= kShellLines; ++i) lines.push_back("shell line " + std::to_string(i));
  return lines;
}

// Everything the pane shows and holds: the shell's lines once, then the frame once.
std::vector<std::string> expectedAt(int cols) {
  std::vector<std::string> all = shellLines();
  for (std::string& row : frameAt(cols)) all.push_back(row);
  return all;
}

std::vector<std::string> withStars(std::vector<std::string> rows) {
  for (std::string& r : rows) r = spinnerAsStar(r);
  return rows;
}

struct resizeCase {
  const char* name;
  size start;
  std::vector<size> sizes;
  friend void PrintTo(const resizeCase& c, std::ostream* os) { *os << c.name; }
};

// Fifty sizes from 20 to 120 columns and 5 to 30 rows, the same in every run.
std::vector<size> storm() {
  std::mt19937 gen(26);
  std::uniform_int_distribution<int> cols(20, 120), rows(5, 30);
  std::vector<size> sizes;
  for (int i = 0; i < 49; ++i) sizes.push_back({cols(gen), rows(gen)});
  sizes.push_back({80, 24});
  return sizes;
}

const std::vector<resizeCase>& resizeCases() {
  static const std::vector<resizeCase> cases = {
      {"NarrowerAndBack", {80, 24}, {{30, 24}, {80, 24}}},
      {"Narrower", {80, 24}, {{20, 24}}},
      {"FewerRowsThanTheFrameAndBack", {80, 24}, {{80, 5}, {80, 24}}},
      {"WideNarrowerAndBack", {120, 24}, {{40, 24}, {120, 24}}},
      {"StormOfFifty", {80, 24}, storm()},
  };
  return cases;
}

class ResizeInTmux : public testing_support::superuserTest<testing::TestWithParam<resizeCase>> {};

TEST_P(ResizeInTmux, TheShellsLinesAndTheFrameEachOnce) {
  const resizeCase& c = GetParam();
  ASSERT_FALSE(outputOf("command -v tmux").empty())
      << "tmux is not installed (scripts/setup.sh installs it)";
  sandbox box;
  tmuxPane pane(box, c.start);
  ASSERT_TRUE(pane.ok());
  auto settled = [&](const std::vector<std::string>& want) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (withStars(pane.everything()) != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return withStars(pane.everything());
  };
  ASSERT_EQ(settled(expectedAt(c.start.cols)), expectedAt(c.start.cols));

  for (const size& s : c.sizes) {
    pane.resize(s);
    std::this_thread::sleep_for(c.sizes.size() > 2 ? 16ms : 300ms);  // a storm at a drag's pace, or a step at a time
  }
  const size last = c.sizes.back();
  std::vector<std::string> want = expectedAt(last.cols);
  // The frame is cut to the rows; the shell's lines above it are wherever the rows put them.
  EXPECT_EQ(settled(want), want);
  // On the screen: the end of that, the whole frame (cut to the rows) at least.
  std::vector<std::string> onScreen = withStars(pane.screen());
  EXPECT_GE(onScreen.size(), std::min<size_t>(frameAt(last.cols).size(), last.rows));
  EXPECT_LE(onScreen.size(), want.size());
  if (onScreen.size() <= want.size()) {
    EXPECT_EQ(onScreen, std::vector<std::string>(want.end() - onScreen.size(), want.end()));
  }

  // The final screen, after q, is the last frame in the same place.
  pane.run("send-keys q");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pane.status().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pane.status(), "130\n");
  EXPECT_EQ(withStars(pane.everything()), want);
}

// Not the storm: tmux re-wraps its pane at every resize but tells the program inside of
// the new size at most every quarter of a second (of 50 resizes 16 ms apart a program sees
// 5), so a frame painted in between is painted for a width the pane no longer has, and
// its moves can land on the shell's line above the frame. No program inside can see that
// coming; the storm runs in the emulators below, tmux among them, where each frame
// reaches the emulator at the size it was painted for.
std::vector<resizeCase> tmuxCases() {
  std::vector<resizeCase> cases = resizeCases();
  std::erase_if(cases, [](const resizeCase& c) { return c.sizes.size() > 2; });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeInTmux, testing::ValuesIn(tmuxCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same resizes in the pseudo-terminal, its bytes fed into an emulator, which answers
// the position query from its own cursor, or, in one row, answers nothing. Every resize
// comes after the same bytes in every run. libvterm keeps no history; 0.1 cuts its lines
// on a resize, and the tool then learns that it cuts from the environment of xterm, or
// from the name xterm gives when asked; 0.3 can re-wrap them, and tmux and xterm.js do.
// The emulator then holds the shell's lines (those still on the screen, when it keeps no
// history) and below them the frame, exactly once.
struct emulation {
  const char* name;
  enum { libvtermCuts, libvtermReflows, tmux, xtermjs } kind;
  bool answers;
  // Whether the environment says xterm (XTERM_VERSION), and the name the emulator gives
  // when asked; xterm over SSH gives the name and the variable does not cross.
  bool xtermVariable = false;
  const char* terminalName = "";
  friend void PrintTo(const emulation& e, std::ostream* os) { *os << e.name; }
};

const std::vector<emulation>& emulations() {
  static const std::vector<emulation> all = {
      {"LibvtermCutsAnswered", emulation::libvtermCuts, true, true},
      {"LibvtermCutsNeverAnswered", emulation::libvtermCuts, false, true},
      {"LibvtermCutsNamedXterm", emulation::libvtermCuts, true, false, "XTerm(379)"},
#ifdef E2E_VTERM_REFLOW
      {"LibvtermReflowsAnswered", emulation::libvtermReflows, true},
#endif
      {"TmuxAnswered", emulation::tmux, true},
#ifdef E2E_XTERM
      {"XtermjsAnswered", emulation::xtermjs, true},
#endif
  };
  return all;
}

class ResizeInAnEmulator
    : public testing_support::superuserTest<testing::TestWithParam<std::tuple<resizeCase, emulation>>> {
};

TEST_P(ResizeInAnEmulator, TheShellsLinesAndTheFrameOnce) {
  const auto& [c, emulated] = GetParam();
  const bool answers = emulated.answers;
  const bool cuts = emulated.kind == emulation::libvtermCuts;
  sandbox box;
  toolRun run;
  run.cols = static_cast<unsigned short>(c.start.cols);
  run.rows = static_cast<unsigned short>(c.start.rows);
  run.env = {"E2E_SLEEP_MATCH=sed -i s/*", "E2E_SLEEP_SECONDS=60"};
  testing_support::ptyOptions o = ptyFor(box, run);
  std::erase_if(o.env, [](const std::string& kv) {
    return kv.starts_with("TMUX") || kv.starts_with("VTE_VERSION=") || kv.starts_with("WT_SESSION=") ||
           kv.starts_with("KITTY_WINDOW_ID=") || kv.starts_with("KONSOLE_VERSION=") ||
           kv.starts_with("XTERM_VERSION=");
  });
  if (emulated.xtermVariable) o.env.push_back("XTERM_VERSION=XTerm(379)");
  std::unique_ptr<emulator> v;
  if (emulated.kind == emulation::tmux) {
    ASSERT_FALSE(outputOf("command -v tmux").empty())
        << "tmux is not installed (scripts/setup.sh installs it)";
    v = tmuxEmulator(c.start.rows, c.start.cols);
    ASSERT_NE(v, nullptr) << "tmux did not start";
  } else if (emulated.kind == emulation::xtermjs) {
    v = xtermjsEmulator(c.start.rows, c.start.cols);
    ASSERT_NE(v, nullptr) << "xterm.js did not start";
  } else {
    v = libvtermEmulator(c.start.rows, c.start.cols, !cuts, emulated.terminalName);
  }
  for (const std::string& line : shellLines()) v->feed(line + "\r\n");
  testing_support::ptySession s(o);
  size_t fed = 0;
  // Feeds what the tool wrote and types what the emulator answered, for `span`.
  auto pump = [&](std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    do {
      s.readFor(2ms);
      if (s.output().size() > fed) v->feed(std::string_view(s.output()).substr(fed));
      fed = s.output().size();
      std::string answer = v->takeAnswers();
      if (answers && !answer.empty()) s.type(answer);
    } while (std::chrono::steady_clock::now() < until);
  };
  auto rows = [&] { return withStars(v->screenRows()); };
  static const std::string kQuery = "\x1b[6n";
  pump(1s);
  ASSERT_EQ(rows(), expectedAt(c.start.cols)) << s.output();

  const size_t beforeResizes = s.output().size();
  bool first = true;
  for (const size& z : c.sizes) {
    const auto resized = std::chrono::steady_clock::now();
    s.resize(static_cast<unsigned short>(z.cols), static_cast<unsigned short>(z.rows));
    // The tool's first word after a resize is its position query: what it wrote before
    // that reaches the emulator before the emulator's resize, the query and what follows
    // after it, the same in every run. (A real terminal resizes first and tells the
    // program after, so a frame in flight lands at the new width, where its moves no
    // longer fit the rows it took: a race of every inline screen that nothing inside can
    // see coming.)
    size_t query = std::string::npos;
    while ((query = s.output().find(kQuery, fed)) == std::string::npos &&
           std::chrono::steady_clock::now() - resized < 2s)
      s.readFor(1ms);
    ASSERT_NE(query, std::string::npos) << "no position query after a resize";
    v->feed(std::string_view(s.output()).substr(fed, query - fed));
    fed = query;
    const size_t mark = query;
    v->resize(z.rows, z.cols);
    if (first) {
      // The frame for the new size waits for the answer two frame periods (33 ms) at
      // most; the bound leaves room for a slow machine, not for a stall of its own.
      const std::string back = "\x1b[" + std::to_string(z.cols) + "D";
      while (s.output().find(back, mark) == std::string::npos &&
             std::chrono::steady_clock::now() - resized < 2s)
        pump(1ms);
      EXPECT_LT(std::chrono::steady_clock::now() - resized, 150ms) << "no frame soon after the resize";
      first = false;
    }
    pump(c.sizes.size() > 2 ? 5ms : 300ms);
  }
  pump(300ms);
  // Answered, a resize's frame starts at the row the answer showed; not, in place.
  static const std::regex kPlaced("\x1b\\[6n(\x1b\\[[0-9]*H)?");
  const std::string after = s.output().substr(beforeResizes);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(after, m, kPlaced)) << "no position query after a resize";
  EXPECT_EQ(std::regex_search(after, std::regex("\x1b\\[[0-9]*H")), answers);
  // The terminal's name is asked once, with the first position query; nothing is asked
  // before a resize.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(after, "\x1b[>0q"), 1u);
  EXPECT_EQ(count(after, "\x1b[>0q\x1b[6n"), 1u);
  EXPECT_EQ(count(s.output().substr(0, beforeResizes), "\x1b[>0q") +
                count(s.output().substr(0, beforeResizes), "\x1b[6n"),
            0u);
  const size last = c.sizes.back();
  std::vector<std::string> want = expectedAt(last.cols);
  std::vector<std::string> got = rows();
  // The end of the shell's lines and the frame, the frame whole as far as the rows go.
  EXPECT_GE(got.size(), std::min<size_t>(frameAt(last.cols).size(), last.rows));
  ASSERT_LE(got.size(), want.size()) << testing::PrintToString(got);
  if (answers || c.sizes.size() <= 2) {
    EXPECT_EQ(got, std::vector<std::string>(want.end() - got.size(), want.end()));
    EXPECT_EQ(v->cursorRow(), static_cast<int>(got.size()));
    // With its history, all of the shell's lines, once.
    if (v->keepsHistory()) {
      EXPECT_EQ(withStars(v->everything()), want)
          << "what the tool wrote after the first resize: " << testing::PrintToString(after);
    }
  } else {
    // Unanswered, a storm gets the repaint in place, which places a frame right only when
    // the emulator still has the size the frame was painted for; in a storm a frame can
    // reach it one size late. What holds is the last frame, whole at the bottom.
    const std::vector<std::string> frame = frameAt(last.cols);
    const size_t shown = std::min(frame.size(), got.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - shown, got.end()),
              std::vector<std::string>(frame.end() - shown, frame.end()))
        << testing::PrintToString(got);
  }
  s.type("q");
  EXPECT_TRUE(s.wait(10s));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeInAnEmulator,
                         testing::Combine(testing::ValuesIn(resizeCases()),
                                          testing::ValuesIn(emulations())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace e2e
