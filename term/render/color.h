#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/render/colorenv.h"

namespace term {

/// Companded sRGB channels, nominally 0 to 1.
struct rgb {
  double r, g, b;
};

/// A CIE 1976 L*u*v* colour with L* on a 0-to-1 scale (u* and v* scaled alike).
struct luv {
  double l, u, v;
};

/// HSLuv coordinates: hue in degrees 0-360, saturation and lightness 0-1.
struct hsluv {
  double h, s, l;
};

/// A reference white in CIE XYZ.
struct whitePoint {
  double x, y, z;
};

/// The D65 white that blending uses.
inline constexpr whitePoint blendWhite{0.95047, 1.0, 1.08883};
/// The white that HSLuv distances use.
inline constexpr whitePoint hsluvWhite{0.95045592705167, 1.0, 1.089057750759878};

/// The channel bytes of "#rrggbb" (either case), or nothing for any other text.
std::optional<std::array<int, 3>> parseHexBytes(std::string_view text);

/// "#rrggbb" (either case) as channels of byte / 255, or nothing for any other text.
std::optional<rgb> parseHex(std::string_view text);

/// "#rrggbb" in lower case, each byte the channel times 255 plus 0.5, truncated and kept
/// within 0-255.
std::string formatHex(const rgb& c);

/// `c` in L*u*v* against `white`.
luv rgbToLuv(const rgb& c, const whitePoint& white);

/// The companded sRGB value of `c` against `white`, not clamped.
rgb luvToRgb(const luv& c, const whitePoint& white);

/// The colour at `p` (0 to 1) on the straight line from `a` to `b` in L*u*v*, both
/// converted with the blending white point (rgbToLuv(c, blendWhite)): a bar converts its
/// two colours once and blends them for every cell.
rgb blendLuv(const luv& a, const luv& b, double p);

/// HSLuv coordinates of `c`.
hsluv hsluvOf(const rgb& c);

/// Distance of two colours in HSLuv, hue difference taken as it is, not around the circle.
double hsluvDistance(const rgb& a, const rgb& b);

/// The 6x6x6 cube entry (16-231) that channel bytes `r`, `g`, `b` fall on.
int cubeIndex(int r, int g, int b);

/// The value of 256-palette entry `index` (0-255).
rgb paletteColor(int index);

/// The basic colour (0-15) nearest to palette entry `paletteIndex` in HSLuv; ties go to
/// the lower index.
int nearestBasic(int paletteIndex);

/// The SGR foreground code (30-37, 90-97) of basic colour `basic` (0-15).
int basicForegroundCode(int basic);

/// The SGR parameters that select colour `colorText` ("205" or "#5A56E0") as the
/// foreground under `cap`; empty under no colour or for a text that names no colour.
std::string foregroundParams(capability cap, std::string_view colorText);

/// Appends `run` as written to the terminal to `out`: introduced by ESC[, the parameters
/// joined with ";" and "m", followed by the reset ESC[0m; unchanged under no colour or with
/// no parameters.
void appendRun(std::string& out, capability cap, const std::vector<std::string>& params,
               std::string_view run);

}  // namespace term
