/*
 * Pins colour results to exact values: the parameter a colour text gives under each capability,
 * the conversions between palette, hex and Luv, and the capability an environment leads to. The
 * gradient tests chain the stages: end colours are blended in Luv, formatted as hex and mapped to
 * the cube and the 16 colours, so a rounding change in one stage can shift the later expectations.
 * Capability rules run on hand-built colorEnv values; the last test changes real variables and so
 * needs the fixture that restores them.
 */
#include "term/render/color.h"

#include "term/render/colorvars_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace term {
namespace {

// A colour of the bar's gradient in the space it is blended in.
luv blendPoint(const char* hex) { return rgbToLuv(*parseHex(hex), blendWhite); }

constexpr capability allCaps[] = {capability::trueColor, capability::ansi256, capability::ansi16,
                                  capability::noColor};

struct paramsCase {
  std::string color, trueColor, ansi256, ansi16;
};

// The palette indices here keep the 38;5 form even under trueColor, while a hex colour becomes
// 38;2 with its bytes in decimal. Under ansi256 each hex channel maps to a cube level: #5A56E0 is
// 90, 86, 224, levels 1, 1, 4, so 16 + 36 + 6 + 4 = 62. Sixteen colours take the nearest basic
// entry, 12 for it, written as 94.
TEST(ForegroundParams, ColorsOfTheScreenUnderEveryCapability) {
  const std::vector<paramsCase> cases = {
      {"205", "38;5;205", "38;5;205", "95"},
      {"42", "38;5;42", "38;5;42", "92"},
      {"196", "38;5;196", "38;5;196", "91"},
      {"241", "38;5;241", "38;5;241", "90"},
      {"#606060", "38;2;96;96;96", "38;5;59", "90"},
      {"#5A56E0", "38;2;90;86;224", "38;5;62", "94"},
      {"#5a56e0", "38;2;90;86;224", "38;5;62", "94"},
      {"#ee6ff8", "38;2;238;111;248", "38;5;207", "95"},
      {"#EE6FF8", "38;2;238;111;248", "38;5;207", "95"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color);
    EXPECT_EQ(foregroundParams(capability::trueColor, c.color), c.trueColor);
    EXPECT_EQ(foregroundParams(capability::ansi256, c.color), c.ansi256);
    EXPECT_EQ(foregroundParams(capability::ansi16, c.color), c.ansi16);
    EXPECT_EQ(foregroundParams(capability::noColor, c.color), "");
  }
}

// Indices 0 to 7 map to 30 + n and 8 to 15 to 90 + (n - 8), so 15 gives 97. The short code is
// expected even where 38;5;n could be written.
TEST(ForegroundParams, BasicPaletteIndexSelectsItsOwnCodeUnderEveryColorCapability) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "30"}, {"1", "31"}, {"7", "37"}, {"8", "90"}, {"9", "91"}, {"15", "97"}};
  for (const auto& [color, code] : cases) {
    SCOPED_TRACE(color);
    EXPECT_EQ(foregroundParams(capability::trueColor, color), code);
    EXPECT_EQ(foregroundParams(capability::ansi256, color), code);
    EXPECT_EQ(foregroundParams(capability::ansi16, color), code);
    EXPECT_EQ(foregroundParams(capability::noColor, color), "");
  }
}

// The whole text must be an index from 0 to 255 or # with exactly six hex digits. A sign, an inner
// space or a digit too many rejects it, and the answer is empty rather than a fallback colour.
TEST(ForegroundParams, TextThatNamesNoColorGivesNoParameter) {
  for (std::string bad : {"", "#", "#12345", "#1234567", "#12345g", "5A56E0", "abc", "256", "-1",
                          "+5", "20 5", "1000"}) {
    for (capability cap : allCaps) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(foregroundParams(cap, bad), "");
    }
  }
}

TEST(ForegroundParams, PinkIsMagentaNotRedUnderSixteenColors) {
  // Hue 344 lies 3.32 hue units from red's 12 but only 0.36 from magenta's 308.
  EXPECT_EQ(nearestBasic(205), 13);
  EXPECT_EQ(foregroundParams(capability::ansi16, "205"), "95");
  // The distances above are plain differences over 100: 344 - 12 = 332 and 344 - 308 = 36.
  // Measured the short way round the hue circle, red would be 28 degrees away and closer than
  // magenta, so the expected 13 depends on the hue not wrapping.
  EXPECT_NEAR(hsluvOf(paletteColor(205)).h, 344, 0.5);
  EXPECT_NEAR(hsluvOf(paletteColor(9)).h, 12, 0.5);
  EXPECT_NEAR(hsluvOf(paletteColor(13)).h, 308, 0.5);
}

TEST(NearestBasic, EveryBasicColorIsNearestToItself) {
  for (int c = 0; c < 16; ++c) EXPECT_EQ(nearestBasic(c), c) << c;
}

// Index 196 is 16 + 36 * 5, full red without green or blue, so it meets basic 9 at distance zero.
TEST(NearestBasic, PaletteEntriesEqualToABasicColorFindIt) {
  EXPECT_EQ(nearestBasic(16), 0);    // #000000
  EXPECT_EQ(nearestBasic(231), 15);  // #ffffff
  EXPECT_EQ(nearestBasic(196), 9);   // #ff0000
  EXPECT_EQ(nearestBasic(244), 8);   // grey 128, #808080
}

// The rows give the first and last byte of each level. The steps are uneven: level 0 spans 48
// bytes, level 1 spans 67, levels 2 to 4 span 40 each and level 5 the last 21.
TEST(CubeIndex, ChannelThresholds) {
  const std::vector<std::pair<int, int>> levels = {{0, 0},   {47, 0},  {48, 1},  {114, 1},
                                                   {115, 2}, {154, 2}, {155, 3}, {194, 3},
                                                   {195, 4}, {234, 4}, {235, 5}, {255, 5}};
  for (const auto& [byte, level] : levels) {
    SCOPED_TRACE(byte);
    // One channel varies while the others stay 0, so swapped weights would show. Byte 115 is level
    // 2: 16 + 72 = 88 as red, 28 as green, 18 as blue.
    EXPECT_EQ(cubeIndex(byte, 0, 0), 16 + 36 * level);
    EXPECT_EQ(cubeIndex(0, byte, 0), 16 + 6 * level);
    EXPECT_EQ(cubeIndex(0, 0, byte), 16 + level);
  }
}

TEST(PaletteColor, CubeAndGreyRampValues) {
  EXPECT_EQ(formatHex(paletteColor(9)), "#ff0000");
  EXPECT_EQ(formatHex(paletteColor(7)), "#c0c0c0");
  EXPECT_EQ(formatHex(paletteColor(16)), "#000000");
  EXPECT_EQ(formatHex(paletteColor(59)), "#5f5f5f");
  EXPECT_EQ(formatHex(paletteColor(62)), "#5f5fd7");
  EXPECT_EQ(formatHex(paletteColor(205)), "#ff5faf");
  EXPECT_EQ(formatHex(paletteColor(231)), "#ffffff");
  EXPECT_EQ(formatHex(paletteColor(232)), "#080808");
  // The grey ramp starts at 8 for index 232 and steps by 10: 8 + 10 * 9 = 98, which is 62 in hex.
  EXPECT_EQ(formatHex(paletteColor(241)), "#626262");
  EXPECT_EQ(formatHex(paletteColor(255)), "#eeeeee");
}

TEST(Hex, ParseEitherCaseAndFormatLowerCase) {
  const auto upper = parseHex("#5A56E0"), lower = parseHex("#5a56e0");
  ASSERT_TRUE(upper && lower);
  EXPECT_DOUBLE_EQ(upper->r, 90 / 255.0);
  EXPECT_DOUBLE_EQ(upper->g, 86 / 255.0);
  EXPECT_DOUBLE_EQ(upper->b, 224 / 255.0);
  EXPECT_EQ(formatHex(*upper), "#5a56e0");
  EXPECT_EQ(formatHex(*lower), "#5a56e0");
  EXPECT_FALSE(parseHex("#5A56E"));
  EXPECT_FALSE(parseHex("5A56E0"));
  EXPECT_FALSE(parseHex("#5A56EG"));
}

TEST(Hex, FormatRoundsByAddingAHalfAndTruncating) {
  // 0.5 * 255 + 0.5 = 128 exactly; just below a half stays at the lower byte.
  EXPECT_EQ(formatHex({0.5, 0.0, 1.0}), "#8000ff");
  EXPECT_EQ(formatHex({(127.49) / 255, (127.51) / 255, 0}), "#7f8000");
  // Out-of-range values stay within a byte rather than wrapping.
  EXPECT_EQ(formatHex({-0.2, 1.3, 0}), "#00ff00");
}

TEST(Blend, EndPointsComeBackUnchanged) {
  const luv a = blendPoint("#5A56E0"), b = blendPoint("#EE6FF8");
  EXPECT_EQ(formatHex(blendLuv(a, b, 0)), "#5a56e0");
  EXPECT_EQ(formatHex(blendLuv(a, b, 1)), "#ee6ff8");
  EXPECT_EQ(formatHex(blendLuv(a, b, 0.5)), "#ae61ea");
}

// Compares channels as doubles, so drift too small to change a hex digit still fails. #010203
// covers channels below 0.04045, where the sRGB curve is linear.
TEST(Blend, LuvRoundTripKeepsColors) {
  for (const char* hex : {"#000000", "#ffffff", "#5a56e0", "#ee6ff8", "#606060", "#010203",
                          "#ff0000", "#00ff00", "#0000ff"}) {
    SCOPED_TRACE(hex);
    const rgb c = *parseHex(hex);
    const rgb back = luvToRgb(rgbToLuv(c, blendWhite), blendWhite);
    EXPECT_NEAR(back.r, c.r, 1e-9);
    EXPECT_NEAR(back.g, c.g, 1e-9);
    EXPECT_NEAR(back.b, c.b, 1e-9);
  }
}

TEST(Blend, LuvOfWhiteAndBlack) {
  const luv white = rgbToLuv({1, 1, 1}, blendWhite);
  EXPECT_NEAR(white.l, 1.0, 1e-4);
  EXPECT_NEAR(white.u, 0.0, 1e-3);
  EXPECT_NEAR(white.v, 0.0, 1e-3);
  const luv black = rgbToLuv({0, 0, 0}, blendWhite);
  // Black makes X + 15Y + 3Z, the denominator of the chromaticity, zero. Without a special case
  // the division would give NaN, which fails these exact comparisons.
  EXPECT_EQ(black.l, 0.0);
  EXPECT_EQ(black.u, 0.0);
  EXPECT_EQ(black.v, 0.0);
}

struct gradientRange {
  int first, last;
  std::string cube, basic;
};

TEST(Gradient, ThirtyFiveCellBarColors) {
  const luv a = blendPoint("#5A56E0"), b = blendPoint("#EE6FF8");
  // Dividing by 34, one less than the 35 cells, puts cell 0 at exactly 0 and cell 34 at exactly 1.
  // Cell 17 is the 0.5 midpoint tested above, #ae61ea.
  auto cell = [&](int i) { return formatHex(blendLuv(a, b, i / 34.0)); };
  const std::vector<std::pair<int, std::string>> listed = {
      {0, "#5a56e0"},  {1, "#6157e0"},  {2, "#6757e1"},  {3, "#6d58e1"},  {4, "#7358e2"},
      {12, "#995ee6"}, {13, "#9e5ee7"}, {17, "#ae61ea"}, {18, "#b262eb"}, {22, "#c265ee"},
      {23, "#c666ee"}, {33, "#ea6ef7"}, {34, "#ee6ff8"}};
  for (const auto& [i, hex] : listed) EXPECT_EQ(cell(i), hex) << "cell " << i;

  // The ranges, inclusive at both ends, break where a channel crosses a cube threshold. From cell
  // 3 to 4 red goes from 6d (109, level 1) to 73 (115, level 2), moving 62 to 98; from 17 to 18
  // blue goes from ea (234) to eb (235), moving 134 to 135.
  const std::vector<gradientRange> ranges = {
      {0, 3, "38;5;62", "94"},    {4, 12, "38;5;98", "94"},   {13, 17, "38;5;134", "95"},
      {18, 22, "38;5;135", "95"}, {23, 33, "38;5;171", "95"}, {34, 34, "38;5;207", "95"}};
  for (const auto& r : ranges) {
    for (int i = r.first; i <= r.last; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(foregroundParams(capability::ansi256, cell(i)), r.cube);
      EXPECT_EQ(foregroundParams(capability::ansi16, cell(i)), r.basic);
    }
  }
}

TEST(Gradient, EveryBarWidthStaysOnSixCubeEntries) {
  const luv a = blendPoint("#5A56E0"), b = blendPoint("#EE6FF8");
  const std::set<int> allowed = {62, 98, 134, 135, 171, 207};
  // Starts at 2 because a single cell would make the divisor cells - 1 zero.
  for (int cells = 2; cells <= 400; ++cells) {
    for (int i = 0; i < cells; ++i) {
      // Goes through the hex text so that the bytes carry the same rounding as a colour handed to
      // foregroundParams.
      const auto bytes =
          parseHexBytes(formatHex(blendLuv(a, b, static_cast<double>(i) / (cells - 1))));
      ASSERT_TRUE(bytes);
      const int m = cubeIndex((*bytes)[0], (*bytes)[1], (*bytes)[2]);
      // ASSERT ends the test at the first stray cell; with about 80,000 cells checked, EXPECT
      // could flood the log.
      ASSERT_TRUE(allowed.count(m)) << cells << " cells, cell " << i << ": " << m;
    }
  }
  for (int m : allowed) {
    SCOPED_TRACE(m);
    EXPECT_EQ(nearestBasic(m), m == 62 || m == 98 ? 12 : 13);
  }
}

// What appendRun writes into an empty text.
std::string wrapped(capability cap, const std::vector<std::string>& params, std::string_view run) {
  std::string out;
  appendRun(out, cap, params, run);
  return out;
}

// Parameters are joined with ; into one sequence before the run, and a reset follows it, even when
// the run is empty. Under noColor or without a non-empty parameter the run passes through bare.
// The row with one empty parameter matters because foregroundParams returns that for a text naming
// no colour.
TEST(WrapRun, Rules) {
  const std::string esc = "\x1b";
  EXPECT_EQ(wrapped(capability::ansi256, {"38;5;241"}, ""), esc + "[38;5;241m" + esc + "[0m");
  EXPECT_EQ(wrapped(capability::ansi256, {"1", "38;5;205"}, "hi"),
            esc + "[1;38;5;205mhi" + esc + "[0m");
  EXPECT_EQ(wrapped(capability::trueColor, {"38;2;1;2;3"}, "x"),
            esc + "[38;2;1;2;3mx" + esc + "[0m");
  EXPECT_EQ(wrapped(capability::ansi16, {"95"}, "x"), esc + "[95mx" + esc + "[0m");
  EXPECT_EQ(wrapped(capability::noColor, {"1", "38;5;205"}, "hi"), "hi");
  EXPECT_EQ(wrapped(capability::ansi256, {}, "hi"), "hi");
  EXPECT_EQ(wrapped(capability::ansi256, {""}, "hi"), "hi");
  EXPECT_EQ(wrapped(capability::ansi256, {}, ""), "");
}

// An environment written as "NAME=value" words; `terminal` is the attribute query's result.
colorEnv envOf(bool terminal, const std::string& vars) {
  // Fields not named in vars stay empty, which is how colorEnv holds an unset variable. Words are
  // split at single spaces, so a value cannot contain one, and each word needs its = sign.
  colorEnv e;
  e.stdoutIsTerminal = terminal;
  size_t from = 0;
  while (from < vars.size()) {
    size_t to = vars.find(' ', from);
    if (to == std::string::npos) to = vars.size();
    const std::string word = vars.substr(from, to - from);
    from = to + 1;
    const size_t eq = word.find('=');
    const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
    std::string* field = name == "CI"                   ? &e.ci
                         : name == "GOOGLE_CLOUD_SHELL" ? &e.googleCloudShell
                         : name == "COLORTERM"          ? &e.colorTerm
                         : name == "TERM"               ? &e.term
                         : name == "TERM_PROGRAM"       ? &e.termProgram
                         : name == "NO_COLOR"           ? &e.noColor
                         : name == "CLICOLOR"           ? &e.cliColor
                         : name == "CLICOLOR_FORCE"     ? &e.cliColorForce
                                                        : nullptr;
    // A misspelt name in a table row fails loudly instead of running the rules with that variable
    // unset.
    if (field)
      *field = value;
    else
      ADD_FAILURE() << "unknown variable " << name;
  }
  return e;
}

struct envCase {
  bool terminal;
  std::string vars;
  capability base, text;
};

// Many rows also carry values a later rule would match, so reordering the rules shows up. With
// CI=1 TERM=xterm-256color CLICOLOR_FORCE=1 the base stops at CI with noColor before TERM is
// looked at, and the force then lifts text to ansi16, not ansi256.
TEST(Capability, RulesInOrder) {
  using c = capability;
  const std::vector<envCase> cases = {
      // 1: stdout not a terminal, or CI set; only CLICOLOR_FORCE lifts styled text.
      {false, "TERM=xterm-256color COLORTERM=truecolor", c::noColor, c::noColor},
      {false, "TERM=xterm-256color CLICOLOR_FORCE=1", c::noColor, c::ansi16},
      {true, "CI=true TERM=xterm-256color COLORTERM=truecolor", c::noColor, c::noColor},
      {true, "CI=1 TERM=xterm-256color CLICOLOR_FORCE=1", c::noColor, c::ansi16},
      {false, "CI=1 GOOGLE_CLOUD_SHELL=true", c::noColor, c::noColor},
      // 2: Cloud Shell, exactly "true".
      {true, "GOOGLE_CLOUD_SHELL=true TERM=dumb", c::trueColor, c::trueColor},
      {true, "GOOGLE_CLOUD_SHELL=true TERM=screen COLORTERM=yes", c::trueColor, c::trueColor},
      {true, "GOOGLE_CLOUD_SHELL=TRUE TERM=dumb", c::noColor, c::noColor},
      // 3: COLORTERM 24bit or truecolor in any case; screen without tmux holds it to 256.
      {true, "COLORTERM=truecolor TERM=xterm", c::trueColor, c::trueColor},
      {true, "COLORTERM=TrueColor TERM=xterm", c::trueColor, c::trueColor},
      {true, "COLORTERM=24BIT", c::trueColor, c::trueColor},
      {true, "COLORTERM=truecolor TERM=linux", c::trueColor, c::trueColor},
      {true, "COLORTERM=truecolor TERM=screen-256color", c::ansi256, c::ansi256},
      {true, "COLORTERM=truecolor TERM=screen-256color TERM_PROGRAM=tmux", c::trueColor,
       c::trueColor},
      {true, "COLORTERM=truecolor TERM=screen TERM_PROGRAM=TMUX", c::ansi256, c::ansi256},
      {true, "COLORTERM=truecolor TERM=xscreen", c::trueColor, c::trueColor},
      // 4: COLORTERM yes or true in any case.
      {true, "COLORTERM=yes TERM=xterm-kitty", c::ansi256, c::ansi256},
      {true, "COLORTERM=True TERM=xterm", c::ansi256, c::ansi256},
      {true, "COLORTERM=1 TERM=xterm", c::noColor, c::noColor},
      // 5-9: TERM, compared exactly.
      {true, "TERM=xterm-kitty", c::trueColor, c::trueColor},
      {true, "TERM=wezterm", c::trueColor, c::trueColor},
      {true, "TERM=XTERM-KITTY", c::noColor, c::noColor},
      {true, "TERM=linux", c::ansi16, c::ansi16},
      {true, "TERM=linux-256color", c::ansi256, c::ansi256},
      {true, "TERM=xterm-256color", c::ansi256, c::ansi256},
      {true, "TERM=xterm-color", c::ansi16, c::ansi16},
      {true, "TERM=ansi", c::ansi16, c::ansi16},
      {true, "TERM=xterm-256COLOR", c::noColor, c::noColor},
      {true, "TERM=xterm", c::noColor, c::noColor},
      {true, "TERM=dumb", c::noColor, c::noColor},
      {true, "", c::noColor, c::noColor},
      // Text capability: NO_COLOR, then CLICOLOR=0 unless forced, then the forced 16 colours.
      {true, "TERM=xterm-256color NO_COLOR=1", c::ansi256, c::noColor},
      {true, "TERM=xterm NO_COLOR=x CLICOLOR_FORCE=1", c::noColor, c::noColor},
      {true, "TERM=xterm-256color CLICOLOR=0", c::ansi256, c::noColor},
      {true, "TERM=xterm-256color CLICOLOR=0 CLICOLOR_FORCE=0", c::ansi256, c::noColor},
      {true, "TERM=xterm-256color CLICOLOR=0 CLICOLOR_FORCE=1", c::ansi256, c::ansi256},
      {true, "TERM=xterm CLICOLOR=1", c::noColor, c::noColor},
      {true, "TERM=dumb CLICOLOR_FORCE=0", c::noColor, c::noColor},
      {true, "TERM=dumb CLICOLOR_FORCE=yes", c::noColor, c::ansi16},
      {true, "TERM=xterm-256color CLICOLOR_FORCE=1", c::ansi256, c::ansi256},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE((tc.terminal ? "terminal: " : "no terminal: ") + tc.vars);
    const colorEnv env = envOf(tc.terminal, tc.vars);
    EXPECT_EQ(baseCapability(env), tc.base);
    EXPECT_EQ(textCapability(env), tc.text);
  }
}

using ColorEnvVars = colorVariablesTest;

// Each variable gets its own value, v0 to v7 by its index in names, so two swapped fields cannot
// pass. The expectations depend on the order of that array.
TEST_F(ColorEnvVars, ReadColorEnvReadsEachVariable) {
  for (size_t i = 0; i < std::size(names); ++i) {
    std::string value = "v";
    value += std::to_string(i);
    ::setenv(names[i], value.c_str(), 1);
  }
  ::unsetenv("NO_COLOR");
  const colorEnv e = readColorEnv();
  EXPECT_EQ(e.ci, "v0");
  EXPECT_EQ(e.googleCloudShell, "v1");
  EXPECT_EQ(e.colorTerm, "v2");
  EXPECT_EQ(e.term, "v3");
  EXPECT_EQ(e.termProgram, "v4");
  // NO_COLOR was set to v5 and then removed, so this checks that an unset variable reads as empty.
  EXPECT_EQ(e.noColor, "");
  EXPECT_EQ(e.cliColor, "v6");
  EXPECT_EQ(e.cliColorForce, "v7");
  // Descriptor 1 may be a terminal or a pipe depending on how the tests are run, so the expected
  // value is queried, not fixed.
  EXPECT_EQ(e.stdoutIsTerminal, ::isatty(1) == 1);
}

}  // namespace
}  // namespace term
