#include "term/render/bar.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "term/render/color.h"
#include "term/render/width.h"

namespace term {

barSettings newBarSettings(int width, capability cap) {
  barSettings s;
  s.width = width;
  s.cap = cap;
  return s;
}

namespace {

std::string renderBar(const barSettings& settings, double fraction) {
  // NaN counts as 0 so that no cast below meets it; the screen never passes one.
  double q = fraction;
  if (!(q >= 0)) q = 0;
  if (q > 1) q = 1;

  char percent[16];
  std::snprintf(percent, sizeof percent, " %3.0f%%", 100 * q);

  // 64-bit so that a width near INT_MIN cannot overflow the subtraction.
  const int64_t room = static_cast<int64_t>(settings.width) - displayWidth(percent);
  const int64_t total = room > 0 ? room : 0;
  // The clamped fraction gives the same count as rounding T * f and limiting it to 0..T,
  // without converting an unbounded product to an integer.
  int64_t filled = static_cast<int64_t>(std::round(static_cast<double>(total) * q));
  if (filled < 0) filled = 0;
  if (filled > total) filled = total;

  const std::optional<rgb> start = parseHex(settings.startColor);
  const std::optional<rgb> end = parseHex(settings.endColor);
  const std::vector<std::string> emptyParams{foregroundParams(settings.cap, settings.emptyColor)};

  std::string out;
  // The bar is redrawn at every repaint, ten times a second while a step runs: the cells
  // are appended in place rather than built as strings of their own.
  out.reserve(static_cast<size_t>(total) * 24 + sizeof percent);
  std::vector<std::string> params(start && end ? 1 : 0);
  const luv startLuv = start && filled > 0 ? rgbToLuv(*start, blendWhite) : luv{};
  const luv endLuv = end && filled > 0 ? rgbToLuv(*end, blendWhite) : luv{};
  for (int64_t i = 0; i < filled; ++i) {
    if (start && end) {
      const double p = filled == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(total - 1);
      params[0] = foregroundParams(settings.cap, formatHex(blendLuv(startLuv, endLuv, p)));
    }
    appendRun(out, settings.cap, params, settings.filledGlyph);
  }
  for (int64_t i = filled; i < total; ++i)
    appendRun(out, settings.cap, emptyParams, settings.emptyGlyph);
  out += percent;
  return out;
}

bool sameSettings(const barSettings& a, const barSettings& b) {
  return a.width == b.width && a.cap == b.cap && a.filledGlyph == b.filledGlyph &&
         a.emptyGlyph == b.emptyGlyph && a.startColor == b.startColor &&
         a.endColor == b.endColor && a.emptyColor == b.emptyColor;
}

}  // namespace

// While a step runs the screen is redrawn at every spinner frame, ten times a second, and
// only the spinner has changed: the bar of the last call is kept, per thread, and given
// again while its settings and fraction are the same, so a frame does not colour its 35
// cells anew.
const std::string& drawBar(const barSettings& settings, double fraction) {
  struct lastBar {
    barSettings settings;
    double fraction = 0;
    std::string text;
    bool valid = false;
  };
  thread_local lastBar last;
  // Compared as bits: NaN equals itself here, and -0 and 0 stay apart as the caller gave them.
  if (last.valid && std::memcmp(&last.fraction, &fraction, sizeof fraction) == 0 &&
      sameSettings(last.settings, settings))
    return last.text;
  last.text = renderBar(settings, fraction);
  last.settings = settings;
  last.fraction = fraction;
  last.valid = true;
  return last.text;
}

}  // namespace term
