#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

/// A stretch of a text: one escape sequence or control character (no cells), or a maximal
/// run of other bytes.
struct piece {
  std::string_view bytes;
  bool control = false;
};

/// `text` cut into pieces. Escape sequences end where term::measureEscape says; the control
/// characters are the C0 bytes, DEL and the C1 code points in UTF-8 (C2 80 to C2 9F).
std::vector<piece> splitPieces(std::string_view text);

/// The escape sequences and control characters of `text`, in order.
std::vector<std::string> controlPieces(std::string_view text);

/// `text` without its escape sequences and control characters.
std::string printableText(std::string_view text);

/// The grapheme clusters of a run of printable bytes (no ESC, no control character), each
/// with the cells that term::displayWidth gives it; a byte that is not UTF-8 is a cluster
/// of its own.
struct cluster {
  std::string_view bytes;
  int cells = 0;
};

/// The clusters of `run`, which must hold no escape sequence nor control character.
std::vector<cluster> splitClusters(std::string_view run);

}  // namespace fuzz
