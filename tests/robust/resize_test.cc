// Hundreds of size changes in a second: the tool keeps up, stays responsive, and its last
// frame is drawn for the last size, as a terminal emulator at that size shows it.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "tests/e2e/screen.h"
#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

constexpr int kChanges = 400;
constexpr unsigned short kFinalCols = 34, kFinalRows = 24;

struct frame {
  size_t at;  // offset in the output
  std::string bytes;
};

// The painted frames: each one ends with the cursor-back sequence, which only a frame
// writes, and which carries the width the painter drew for.
std::vector<frame> framesOf(const std::string& out) {
  static const std::regex kFrameEnd("\x1b\\[[0-9]*D");
  std::vector<frame> frames;
  size_t from = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kFrameEnd);
       it != std::sregex_iterator(); ++it) {
    size_t stop = static_cast<size_t>(it->position() + it->length());
    frames.push_back({from, out.substr(from, stop - from)});
    from = stop;
  }
  return frames;
}

// The characters of row `r`, blanks trimmed at the right end, written ones too.
std::string shown(const e2e::screen& v, int r) {
  std::string text = v.row(r);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Code points in `s`.
size_t glyphs(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class ResizeStorm : public testing_support::superuserTest<> {};

TEST_F(ResizeStorm, LastFrameFitsTheLastSize) {
  for (int run = 0; run < runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    sandbox box;
    ptySession s(box.launchOf(toolBinary(), kHoldInAptUpdate));
    ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();

    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
      if (i % 2 == 0)
        s.resize(120, 40);
      else
        s.resize(30, 8);
      s.readFor(2ms);  // keep reading, as a terminal does
    }
    s.resize(kFinalCols, kFinalRows);
    auto storm = std::chrono::steady_clock::now() - begin;
    // A storm brings more than one size per frame period (1/60 s), however busy the machine.
    EXPECT_LT(storm / kChanges, 16ms) << "the storm itself was too slow to be one";
    size_t mark = s.output().size();
    const std::string back = "\x1b[" + std::to_string(kFinalCols) + "D";
    ASSERT_TRUE(s.waitFor(back, 10s, mark)) << "no frame for the last size";
    s.readFor(300ms);  // a few spinner repaints at that size
    s.type("q");
    auto status = s.wait(10s);
    ASSERT_TRUE(status) << "the tool did not end after the storm";
    EXPECT_EQ(exitCode(*status), 130);
    EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
    const std::string& out = s.output();
    size_t end = out.find(kEndSequences);
    ASSERT_NE(end, std::string::npos);

    // Every frame from the first one drawn for the last size on is drawn for it.
    auto frames = framesOf(out.substr(0, end));
    ASSERT_FALSE(frames.empty());
    int wide = 0, narrow = 0;
    for (const frame& f : frames) {
      wide += f.bytes.ends_with("\x1b[120D");
      narrow += f.bytes.ends_with("\x1b[30D");
    }
    // After a resize a frame waits up to two frame periods for the terminal's position
    // answer, which this one never gives, so fewer frames come than sizes: at least one of
    // the storm's own, of either size.
    EXPECT_GT(wide + narrow, 0) << "the storm never reached the tool";
    size_t first = frames.size();
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].bytes.ends_with(back)) {
        first = i;
        break;
      }
    ASSERT_LT(first, frames.size());
    for (size_t i = first; i < frames.size(); ++i)
      EXPECT_TRUE(frames[i].bytes.ends_with(back)) << "frame " << i << " of " << frames.size();

    // The last full repaint (it starts over at the first column) and everything after it,
    // on a terminal of the last size with the cursor at its bottom. The terminal here never
    // answers the position query that a resize sends before it (nor the name query sent
    // with the first), so the repaint is in place.
    static const std::regex kFull("^(\x1b\\[>0q)?(\x1b\\[6n)*(\x1b\\[[0-9]*A)?\r");
    size_t full = std::string::npos;
    for (const frame& f : frames)
      if (std::regex_search(f.bytes, kFull)) full = f.at;
    ASSERT_NE(full, std::string::npos);
    e2e::screen v(kFinalRows, kFinalCols);
    for (int i = 1; i < kFinalRows; ++i) v.feed("\r\n");
    v.feed(out.substr(full));
    ASSERT_EQ(v.cursorRow(), kFinalRows - 1);
    EXPECT_EQ(v.cursorCol(), 0);

    // Lines wider than the terminal are cut at its width, never wrapped.
    const std::vector<std::string> fixed = {
        "\u26a1 Orlavex",
        "",
        "  \u2713 Configuring needrestart",
        "  \u2713 Setting timezone to US Pacific",
        "  \u2713 Updating and upgrading package",
        "  \u2713 Installing packages (eza, unzi",
    };
    const int top = kFinalRows - 1 - 11;
    for (size_t i = 0; i < fixed.size(); ++i)
      EXPECT_EQ(shown(v, top + static_cast<int>(i)), fixed[i]) << "row " << i;
    std::smatch m;
    std::string spin = shown(v, top + 6);
    EXPECT_TRUE(std::regex_match(spin, std::regex("  \\S+  Installing Caddy"))) << spin;
    EXPECT_EQ(shown(v, top + 7), "");
    // The bar follows the last width: min(34 - 10, 40) = 24 columns, 19 of them cells.
    std::string bar = shown(v, top + 8);
    ASSERT_TRUE(std::regex_match(bar, m, std::regex("  ((?:\u2588|\u2591)+)  44%  4/9"))) << bar;
    EXPECT_EQ(glyphs(m[1].str()), 19u) << bar;
    EXPECT_EQ(shown(v, top + 9), "");
    EXPECT_EQ(shown(v, top + 10), "  press q to quit");
  }
}

}  // namespace
}  // namespace robust
