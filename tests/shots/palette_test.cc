#include "tests/shots/palette.h"

#include <gtest/gtest.h>

namespace shots {
namespace {

struct entryCase {
  int index;
  const char* hex;
};

// The basic colours' edges, the cube's corners and the levels of each axis, the grey
// ramp's ends, and the entries the tool's screen uses.
TEST(Palette, EntriesAsXtermShowsThem) {
  const entryCase cases[] = {
      {0, "#000000"},   {1, "#cd0000"},   {4, "#0000ee"},   {7, "#e5e5e5"},
      {8, "#7f7f7f"},   {12, "#5c5cff"},  {15, "#ffffff"},  {16, "#000000"},
      {17, "#00005f"},  {18, "#000087"},  {19, "#0000af"},  {20, "#0000d7"},
      {21, "#0000ff"},  {22, "#005f00"},  {52, "#5f0000"},  {231, "#ffffff"},
      {232, "#080808"}, {233, "#121212"}, {255, "#eeeeee"}, {42, "#00d787"},
      {59, "#5f5f5f"},  {62, "#5f5fd7"},  {98, "#875fd7"},  {134, "#af5fd7"},
      {135, "#af5fff"}, {171, "#d75fff"}, {196, "#ff0000"}, {205, "#ff5faf"},
      {207, "#ff5fff"}, {241, "#626262"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hexText(paletteRgb(static_cast<uint8_t>(c.index))), c.hex) << "entry " << c.index;
}

TEST(Palette, CellColorsResolveByKind) {
  const rgb fallback{1, 2, 3};
  EXPECT_EQ(shownRgb(e2e::color{}, fallback), fallback);
  EXPECT_EQ(shownRgb(e2e::color::palette(205), fallback), (rgb{0xff, 0x5f, 0xaf}));
  // An RGB colour is shown as given, even one that a palette entry also has.
  EXPECT_EQ(shownRgb(e2e::color::fromRgb(90, 86, 224), fallback), (rgb{90, 86, 224}));
  EXPECT_EQ(shownRgb(e2e::color::fromRgb(0, 0, 0), fallback), (rgb{0, 0, 0}));
}

TEST(Palette, HexTextKeepsLeadingZeros) {
  EXPECT_EQ(hexText({0x0a, 0x0b, 0xff}), "#0a0bff");
  EXPECT_EQ(hexText({0, 0, 0}), "#000000");
}

}  // namespace
}  // namespace shots
