#pragma once

#include <cstdint>
#include <string>

#include "tests/e2e/screen.h"

namespace shots {

/// A colour as the picture paints it: 8 bits each of red, green and blue.
struct rgb {
  uint8_t red = 0, green = 0, blue = 0;

  bool operator==(const rgb&) const = default;
};

/// The colour that xterm's default palette gives entry `index`: its 16 basic colours, the
/// 6x6x6 cube (levels 0, 95, 135, 175, 215, 255) and the 24-step grey ramp (8 + 10k).
rgb paletteRgb(uint8_t index);

/// The colour a cell's foreground shows: `terminalDefault` for the terminal's default,
/// the palette entry for an index, the value itself for an RGB colour.
rgb shownRgb(const e2e::color& c, rgb terminalDefault);

/// The colour as "#rrggbb" in lower-case hexadecimal.
std::string hexText(rgb c);

}  // namespace shots
