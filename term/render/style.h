#pragma once

#include <string>
#include <string_view>

#include "term/render/colorenv.h"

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

/// One styled text, kept while its style, text and capability stay the same: for a screen
/// that is built anew at every frame from pieces that mostly never change.
class styledText {
 public:
  /// `applyStyle(s, text, cap)`, styled anew only when one of the three differs from the
  /// last call's; the reference holds until the next call.
  const std::string& get(const style& s, std::string_view text, capability cap);

 private:
  style style_;
  std::string text_;
  capability cap_ = capability::noColor;
  std::string styled_;
  bool valid_ = false;
};

}  // namespace term
