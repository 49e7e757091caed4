#pragma once

#include <string>

#include "term/render/colorenv.h"

namespace term {

/// The bar's drawing settings.
struct barSettings {
  /// Columns for the cells and the percentage together; may be zero or negative.
  int width = 40;
  std::string filledGlyph = "\u2588", emptyGlyph = "\u2591";
  std::string startColor = "#5A56E0", endColor = "#EE6FF8", emptyColor = "#606060";
  /// The bar capability, decided when the settings are created.
  capability cap = capability::noColor;
};

/// Settings of `width` columns under capability `cap`; by default the base capability of
/// the real environment, decided once per creation.
barSettings newBarSettings(int width, capability cap = baseCapability(readColorEnv()));

/// The bar at `fraction` (0 to 1): the filled cells, coloured along a gradient over the
/// whole bar, the empty cells and the percentage text, with no newline. The reference, kept
/// per thread, holds until the thread's next call.
const std::string& drawBar(const barSettings& settings, double fraction);

}  // namespace term
