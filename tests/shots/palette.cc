/*
 * Turns a cell's colour into the RGB value and hex text a picture needs. shownRgb() resolves the
 * kind of colour and sends indexed ones to paletteRgb(), which takes the first sixteen from a
 * table and computes the rest.
 */
#include "tests/shots/palette.h"

namespace shots {

namespace {

// xterm's own defaults for the first sixteen entries; other terminals differ here, and
// the pictures follow the terminal most of them imitate.
constexpr rgb kBasic[16] = {
    {0x00, 0x00, 0x00}, {0xcd, 0x00, 0x00}, {0x00, 0xcd, 0x00}, {0xcd, 0xcd, 0x00},
    {0x00, 0x00, 0xee}, {0xcd, 0x00, 0xcd}, {0x00, 0xcd, 0xcd}, {0xe5, 0xe5, 0xe5},
    {0x7f, 0x7f, 0x7f}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
    {0x5c, 0x5c, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff},
};

uint8_t cubeLevel(int step) { return static_cast<uint8_t>(step == 0 ? 0 : 55 + 40 * step); }

}  // namespace

rgb paletteRgb(uint8_t index) {
  if (index < 16) return kBasic[index];
  if (index < 232) {
    // The base-6 digits of n are the red, green and blue steps: index 205 gives n = 189, digits 5,
    // 1, 3, hence ff 5f af.
    int n = index - 16;
    return {cubeLevel(n / 36), cubeLevel(n / 6 % 6), cubeLevel(n % 6)};
  }
  // The last index, 255, gives 238, so the sum fits a byte.
  auto grey = static_cast<uint8_t>(8 + 10 * (index - 232));
  return {grey, grey, grey};
}

rgb shownRgb(const e2e::color& c, rgb terminalDefault) {
  switch (c.k) {
    case e2e::color::kind::terminalDefault:
      return terminalDefault;
    case e2e::color::kind::indexed:
      return paletteRgb(c.index);
    case e2e::color::kind::rgb:
      return {c.red, c.green, c.blue};
  }
  return terminalDefault;
}

std::string hexText(rgb c) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "#";
  for (uint8_t v : {c.red, c.green, c.blue}) {
    out += kDigits[v >> 4];
    out += kDigits[v & 0xF];
  }
  return out;
}

}  // namespace shots
