#pragma once

#include <string>
#include <string_view>

namespace term {

/// The number of terminal cells `text` takes: escape sequences and control characters
/// take none; every other character counts per grapheme cluster (wide and fullwidth two,
/// ambiguous one, emoji presentation two, others one). A byte that is not valid UTF-8
/// takes one cell, as the terminal shows it as a replacement character.
int displayWidth(std::string_view text);

/// `text` cut to at most `cells` cells: printable characters are kept while they fit,
/// a wide character that would cross the limit is dropped with everything after it, and
/// every escape sequence and control character of the whole text stays, so styling that
/// is switched off at the end is still switched off. A text that fits comes back unchanged.
std::string cutToWidth(std::string_view text, int cells);

/// Where an escape sequence ends, and whether its own final byte or terminator ended it.
struct escapeSpan {
  size_t length;
  bool finished;
};

/// The escape sequence that starts at `text[0]` (which must be ESC): CSI, OSC/DCS/APC/PM/
/// SOS strings up to their terminator, or ESC with one character. An unfinished sequence
/// runs to the end of the text; a byte that cannot belong to it ends it before that byte.
escapeSpan measureEscape(std::string_view text);

}  // namespace term
