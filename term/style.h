#pragma once

#include <string>
#include <string_view>

#include "term/colorenv.h"

namespace term {

/// A text style: bold flag, foreground colour text ("" = none), bottom margin in lines.
struct style {
  bool bold = false;
  std::string foreground;
  int marginBottom = 0;
};

/// `text` styled under `cap` (by default the text capability of this process): tabs as four
/// spaces, CR LF as LF, each line wrapped in the style's parameters on its own, lines of a
/// multi-line text padded with bare spaces to the widest, and the bottom margin as lines of
/// spaces as wide as the widest line.
std::string applyStyle(const style& s, std::string_view text,
                       capability cap = processTextCapability());

}  // namespace term
