/*
 * Turns colour texts into SGR parameters and wraps runs of text in them, with the colour
 * arithmetic behind the bar's gradient and the choice of a nearest basic colour. A gradient cell
 * goes from parseHex through rgbToLuv and blendLuv to formatHex, whose text foregroundParams reads
 * again. Under 256 colours a hex colour is reduced to a cube entry; under 16 that entry is matched
 * to a basic colour by HSLuv distance. The functions share only constant tables, so they can be
 * called in any order.
 */
#include "term/render/color.h"

#include "base/hex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace term {

namespace {

using matrix = std::array<std::array<double, 3>, 3>;

constexpr matrix rgbToXyz{{
    {0.4123907992659595, 0.35758433938387796, 0.1804807884018343},
    {0.21263900587151036, 0.7151686787677559, 0.07219231536073371},
    {0.01933081871559185, 0.11919477979462599, 0.9505321522496606},
}};

// The inverse of rgbToXyz; the two must change together, or colours drift on the way through
// luvToRgb. maxChroma also reads its rows, as the limits of the gamut.
constexpr matrix xyzToRgb{{
    {3.2409699419045213, -1.5373831775700935, -0.4986107602930033},
    {-0.9692436362808798, 1.8759675015077206, 0.04155505740717561},
    {0.05563007969699361, -0.20397695888897657, 1.0569715142428786},
}};

constexpr double epsilon = 0.008856451679035631;
constexpr double kappa = 903.2962962962963;

constexpr std::array<std::array<int, 3>, 16> basicBytes{{
    {0x00, 0x00, 0x00},
    {0x80, 0x00, 0x00},
    {0x00, 0x80, 0x00},
    {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80},
    {0x80, 0x00, 0x80},
    {0x00, 0x80, 0x80},
    {0xc0, 0xc0, 0xc0},
    {0x80, 0x80, 0x80},
    {0xff, 0x00, 0x00},
    {0x00, 0xff, 0x00},
    {0xff, 0xff, 0x00},
    {0x00, 0x00, 0xff},
    {0xff, 0x00, 0xff},
    {0x00, 0xff, 0xff},
    {0xff, 0xff, 0xff},
}};

constexpr std::array<int, 6> cubeLevels{0, 95, 135, 175, 215, 255};

std::array<double, 3> apply(const matrix& m, double a, double b, double c) {
  return {m[0][0] * a + m[0][1] * b + m[0][2] * c, m[1][0] * a + m[1][1] * b + m[1][2] * c,
          m[2][0] * a + m[2][1] * b + m[2][2] * c};
}

double linearise(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// A colour outside the gamut can bring a negative c; the linear branch takes it, so pow never gets
// a negative base.
double compand(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// u' and v' chromaticity of an XYZ triple; a black triple has none, taken as 0.
void chromaticity(double x, double y, double z, double& u, double& v) {
  const double d = x + 15 * y + 3 * z;
  if (d == 0) {
    u = v = 0;
    return;
  }
  u = 4 * x / d;
  v = 9 * y / d;
}

rgb fromBytes(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int byteOf(double channel) {
  const double v = channel * 255 + 0.5;
  // Out-of-range values never come from the screen's colours, but converting them to an
  // int unchecked would be undefined behaviour.
  if (!(v >= 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<int>(v);
}

// Picks the nearest of cubeLevels: the limits lie midway between levels, and from 115 on they are
// 40 apart, so 155 gives 120 / 40 = 3 and 255 gives 5.
int cubeLevel(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

// Largest chroma inside sRGB at lightness l (0-100) and hue h in degrees. Each row of xyzToRgb
// gives two lines in the u, v plane, where its channel is 0 or 1; the result is the shortest
// positive distance from the origin to one of them along the hue's direction.
double maxChroma(double l, double h) {
  double sub = std::pow(l + 16, 3) / 1560896;
  if (sub <= epsilon) sub = l / kappa;
  const double theta = h / 360 * 2 * std::numbers::pi;
  double best = std::numeric_limits<double>::infinity();
  for (const auto& row : xyzToRgb) {
    const double m1 = row[0], m2 = row[1], m3 = row[2];
    for (int t = 0; t < 2; ++t) {
      const double bottom = (632260 * m3 - 126452 * m2) * sub + 126452 * t;
      const double slope = (284517 * m1 - 94839 * m3) * sub / bottom;
      const double intercept =
          ((838422 * m3 + 769860 * m2 + 731718 * m1) * l * sub - 769860 * t * l) / bottom;
      const double length = intercept / (std::sin(theta) - slope * std::cos(theta));
      if (length > 0 && length < best) best = length;
    }
  }
  return best;
}

// A decimal palette index 0-255, or -1 when the text is not one.
int paletteIndexOf(std::string_view text) {
  // Three digits at most keep n within 999, so the sum cannot overflow. "256" then fails the last
  // check, while leading zeros pass: "007" is 7.
  if (text.empty() || text.size() > 3) return -1;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 255 ? n : -1;
}

std::string paletteParams(int n) { return "38;5;" + std::to_string(n); }

std::string basicParams(int basic) { return std::to_string(basicForegroundCode(basic)); }

}  // namespace

std::optional<std::array<int, 3>> parseHexBytes(std::string_view text) {
  // The length test comes first so that the loop's indices, up to 6, stay inside the text.
  // "#5A56E0" gives 90, 86, 224.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<int, 3> bytes{};
  for (int i = 0; i < 3; ++i) {
    const int hi = hexDigit(text[1 + 2 * i]), lo = hexDigit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = hi * 16 + lo;
  }
  return bytes;
}

std::optional<rgb> parseHex(std::string_view text) {
  const auto bytes = parseHexBytes(text);
  if (!bytes) return std::nullopt;
  return fromBytes((*bytes)[0], (*bytes)[1], (*bytes)[2]);
}

std::string formatHex(const rgb& c) {
  std::string out = "#";
  for (int b : {byteOf(c.r), byteOf(c.g), byteOf(c.b)}) base::appendHex(out, static_cast<unsigned char>(b));
  return out;
}

luv rgbToLuv(const rgb& c, const whitePoint& white) {
  const auto [x, y, z] = apply(rgbToXyz, linearise(c.r), linearise(c.g), linearise(c.b));
  const double yr = y / white.y;
  const double l = yr <= epsilon ? yr * kappa / 100 : 1.16 * std::cbrt(yr) - 0.16;
  double u, v, uw, vw;
  chromaticity(x, y, z, u, v);
  chromaticity(white.x, white.y, white.z, uw, vw);
  return {l, 13 * l * (u - uw), 13 * l * (v - vw)};
}

rgb luvToRgb(const luv& c, const whitePoint& white) {
  double x = 0, y = 0, z = 0;
  // Black stays at XYZ zero: the divisions by 13 * c.l below need a lightness other than 0.
  if (c.l != 0) {
    y = c.l > 0.08 ? white.y * std::pow((c.l + 0.16) / 1.16, 3)
                   : white.y * c.l * 100 * std::pow(3.0 / 29.0, 3);
    double uw, vw;
    chromaticity(white.x, white.y, white.z, uw, vw);
    const double u = c.u / (13 * c.l) + uw;
    const double v = c.v / (13 * c.l) + vw;
    x = 9 * y * u / (4 * v);
    z = (12 - 3 * u - 20 * v) * y / (4 * v);
  }
  const auto [r, g, b] = apply(xyzToRgb, x, y, z);
  return {compand(r), compand(g), compand(b)};
}

rgb blendLuv(const luv& la, const luv& lb, double p) {
  return luvToRgb({la.l + p * (lb.l - la.l), la.u + p * (lb.u - la.u), la.v + p * (lb.v - la.v)},
                  blendWhite);
}

hsluv hsluvOf(const rgb& c) {
  const luv x = rgbToLuv(c, hsluvWhite);
  const double chroma = std::sqrt(x.u * x.u + x.v * x.v);
  double hue = 0;
  if (!(std::abs(x.v - x.u) <= 0.0001 || std::abs(x.u) <= 0.0001))
    hue = std::fmod(std::atan2(x.v, x.u) * 57.29577951308232 + 360, 360);
  // maxChroma works on the 0-100 scale, hence the factor 100 here and on chroma. Close to black
  // and white the gamut shrinks to a point, so saturation stays 0 instead of being a ratio of two
  // tiny numbers.
  const double l = 100 * x.l;
  double sat = 0;
  if (!(l > 99.9999999 || l < 0.00000001))
    sat = std::clamp(100 * chroma / maxChroma(l, hue), 0.0, 1.0);
  return {hue, sat, std::clamp(x.l, 0.0, 1.0)};
}

double hsluvDistance(const rgb& a, const rgb& b) {
  const hsluv ha = hsluvOf(a), hb = hsluvOf(b);
  // A hue gap of 30 degrees weighs 0.3; 350 against 10 degrees weighs 3.4, not 0.2.
  const double dh = (ha.h - hb.h) / 100, ds = ha.s - hb.s, dl = ha.l - hb.l;
  return std::sqrt(dh * dh + ds * ds + dl * dl);
}

int cubeIndex(int r, int g, int b) {
  return 16 + 36 * cubeLevel(r) + 6 * cubeLevel(g) + cubeLevel(b);
}

rgb paletteColor(int index) {
  index = std::clamp(index, 0, 255);
  if (index < 16) {
    const auto& b = basicBytes[static_cast<size_t>(index)];
    return fromBytes(b[0], b[1], b[2]);
  }
  if (index < 232) {
    // Undoes cubeIndex: 62 gives e = 46, whose base-6 digits 1, 1, 4 select 95, 95, 215.
    const int e = index - 16;
    return fromBytes(cubeLevels[static_cast<size_t>(e / 36)],
                     cubeLevels[static_cast<size_t>(e / 6 % 6)],
                     cubeLevels[static_cast<size_t>(e % 6)]);
  }
  const int grey = 8 + 10 * (index - 232);
  return fromBytes(grey, grey, grey);
}

int nearestBasic(int paletteIndex) {
  const rgb target = paletteColor(paletteIndex);
  int best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (int c = 0; c < 16; ++c) {
    const double d = hsluvDistance(target, paletteColor(c));
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

int basicForegroundCode(int basic) { return basic < 8 ? 30 + basic : 90 + (basic - 8); }

std::string foregroundParams(capability cap, std::string_view colorText) {
  if (cap == capability::noColor) return "";
  if (const auto bytes = parseHexBytes(colorText)) {
    const auto [r, g, b] = *bytes;
    if (cap == capability::trueColor) {
      return "38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b);
    }
    // Under 16 colours the match starts from the cube entry, not from the exact bytes: #5A56E0
    // becomes 62 and then basic 12, code 94.
    const int m = cubeIndex(r, g, b);
    return cap == capability::ansi256 ? paletteParams(m) : basicParams(nearestBasic(m));
  }
  const int n = paletteIndexOf(colorText);
  if (n < 0) return "";
  // Indices below 16 take the short codes under every coloured capability, so "5" gives 35 and not
  // 38;5;5.
  if (n < 16) return basicParams(n);
  return cap == capability::ansi16 ? basicParams(nearestBasic(n)) : paletteParams(n);
}

// The texts {"1", "38;5;62"} open the run with ESC[1;38;5;62m. A lone empty text, which
// foregroundParams returns for a text that names no colour, leaves the run bare. The closing reset
// ends every attribute, so a run placed inside another would also end the outer one's colour.
void appendRun(std::string& out, capability cap, const std::vector<std::string>& params,
               std::string_view run) {
  bool any = false;
  for (const std::string& p : params) any = any || !p.empty();
  // A list of empty texts joins to ";" separators only when there are several; the run is
  // written bare only when the joined text is empty, that is when every text is empty and
  // there is at most one.
  if (cap == capability::noColor || params.empty() || (!any && params.size() == 1)) {
    out += run;
    return;
  }
  out += "\x1b[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ';';
    out += params[i];
  }
  out += 'm';
  out += run;
  out += "\x1b[0m";
}

}  // namespace term
