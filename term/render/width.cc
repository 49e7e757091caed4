#include "term/render/width.h"

#include <utf8proc.h>

#include <algorithm>

namespace term {

escapeSpan measureEscape(std::string_view s) {
  if (s.size() < 2) return {s.size(), false};
  unsigned char k = static_cast<unsigned char>(s[1]);
  if (k == '[') {
    // CSI: parameter and intermediate bytes, then one final byte 0x40-0x7E.
    size_t i = 2;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return {i + 1, true};
      // Not a CSI byte: the sequence ends before it, so the byte is not swallowed.
      if (c < 0x20 || c > 0x3F) return {i, false};
      ++i;
    }
    return {s.size(), false};
  }
  if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
    // String sequences end at BEL or ST (ESC \\); any other ESC ends the string before it
    // and starts a sequence of its own, as a terminal reads it.
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return {i + 1, true};
      if (s[i] == '\x1b') {
        if (i + 1 < s.size() && s[i + 1] == '\\') return {i + 2, true};
        return {i, false};
      }
    }
    return {s.size(), false};
  }
  if (k < 0x20 || k == 0x7F) return {1, false};  // ESC before a control byte stands alone
  // Intermediate bytes (0x20-0x2F) followed by one final byte (0x30-0x7E). Any other byte
  // ends the sequence before it, so an ESC or a character that follows is not swallowed.
  size_t i = 1;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x2F)
    ++i;
  if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 &&
      static_cast<unsigned char>(s[i]) <= 0x7E)
    return {i + 1, true};
  return {i, false};
}

namespace {

// One piece of a text: an escape sequence or control character (no cells), or one
// grapheme cluster (its cells).
struct Piece {
  size_t len;
  int cells;
  bool zeroWidthControl;
};

bool isControl(utf8proc_int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

int codepointCells(utf8proc_int32_t cp) {
  if (cp == 0xFE0F) return 2;  // emoji presentation selector makes the cluster wide
  // Regional indicators pair into flags, which terminals show in two cells.
  if (cp >= 0x1F1E6 && cp <= 0x1F1FF) return 2;
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

// Decodes one code point at s; returns its byte length (1 for an invalid byte, cp = -1).
size_t decodeOne(std::string_view s, utf8proc_int32_t& cp) {
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) {
    cp = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}

Piece nextPiece(std::string_view s) {
  if (s[0] == '\x1b') return {measureEscape(s).length, 0, true};
  utf8proc_int32_t cp;
  size_t n = decodeOne(s, cp);
  if (cp < 0) return {1, 1, false};
  if (isControl(cp)) return {n, 0, true};
  int cells = codepointCells(cp);
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = cp;
  size_t i = n;
  while (i < s.size()) {
    utf8proc_int32_t next;
    size_t m = decodeOne(s.substr(i), next);
    if (next < 0 || isControl(next)) break;
    if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
    cells = std::max(cells, codepointCells(next));
    prev = next;
    i += m;
  }
  return {i, cells, false};
}

}  // namespace

int displayWidth(std::string_view text) {
  int total = 0;
  while (!text.empty()) {
    Piece p = nextPiece(text);
    total += p.cells;
    text.remove_prefix(p.len);
  }
  return total;
}

std::string cutToWidth(std::string_view text, int cells) {
  if (displayWidth(text) <= cells) return std::string(text);
  std::string out;
  out.reserve(text.size());
  int used = 0;
  bool full = false;
  while (!text.empty()) {
    Piece p = nextPiece(text);
    if (p.zeroWidthControl) {
      out.append(text.substr(0, p.len));
    } else if (!full && used + p.cells <= cells) {
      out.append(text.substr(0, p.len));
      used += p.cells;
    } else {
      full = true;  // everything printable after the first piece that did not fit is dropped
    }
    text.remove_prefix(p.len);
  }
  return out;
}

}  // namespace term
