/*
 * Bytes become text through a lookup table: printable ASCII and LF pass through, and the value of
 * another byte, modulo the table's size, picks a token. Tokens are joined with nothing between
 * them, so neighbours can combine: C3 followed by a stray 80 makes one valid character. The same
 * bytes and set give the same text, but adding, removing or moving a table entry changes what
 * existing inputs expand to.
 */
#include "fuzz/tokens.h"

#include <array>

namespace fuzz {

namespace {

constexpr std::string_view characters[] = {
    "\xc3\xa9",                                  // é
    "e\xcc\x81",                                 // e + combining acute
    "\xcc\x81",                                  // a combining mark with nothing to sit on
    "\xe4\xb8\x96",                              // 世
    "\xef\xbc\xa1",                              // fullwidth A
    "\xc2\xb1",                                  // ± (ambiguous)
    "\xf0\x9f\x98\x80",                          // 😀
    "\xe2\x9d\xa4",                              // ❤ (text presentation)
    "\xef\xb8\x8f",                              // VS16 on its own
    "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",          // 👍 + skin tone
    "\xe2\x80\x8d",                              // ZWJ
    "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",  // 👨‍👩
    "\xf0\x9f\x87\xa9",                          // one regional indicator
    "\xe2\x80\x8b",                              // zero width space
    "\xc2\xad",                                  // soft hyphen
    "\xe1\x84\x80",                              // Hangul choseong
    "\xe1\x85\xa1",                              // Hangul jungseong
    "\xe2\x9c\x93",                              // ✓
    "\xe2\x96\x88",                              // █
    "\xe2\xa3\xbe",                              // ⣾
    "\xff",                                      // never UTF-8
    "\xc3",                                      // a lead byte without its tail
    "\xe2\x82",                                  // a three-byte character cut short
    "\x80",                                      // a stray continuation byte
    "\xed\xa0\x80",                              // a surrogate
    "\xc0\xaf",                                  // an overlong slash
};

constexpr std::string_view sgr[] = {
    "\x1b[0m", "\x1b[m", "\x1b[1m", "\x1b[38;5;205m", "\x1b[38;2;90;86;224m", "\x1b[31;1m",
};

// The literal for ESC 7 is in two parts because a hex escape takes in all the hex digits after it
// and would read the 7 as part of its number.
constexpr std::string_view otherEscapes[] = {
    "\x1b",
    "\x1b[",
    "\x1b[1;",
    "\x1b[?25l",
    "\x1b[2K",
    "\x1b[A",
    "\x1b[1;5C",
    "\x1b[3~",
    "\x1b[200~",
    "\x1b[201~",
    "\x1b[M",
    "\x1bO",
    "\x1bOP",
    "\x1b]0;title\a",
    "\x1b]8;;http://x/\x1b\\",
    "\x1b]",
    "\x1bP",
    "\x1b\\",
    "\x1b(B",
    "\x1b ",
    "\x1b#",
    "\x1b" "7",
    "\x1b\x1b",
    "\x1b\x7f",
};

// NUL needs its explicit length: built from the bare literal, the view would stop at the
// terminator and be empty.
constexpr std::string_view controls[] = {
    "\t", "\r", "\r\n", "\a", "\b", "\x7f", std::string_view("\0", 1), "\xc2\x85", "\xc2\x9b",
};

template <size_t N>
constexpr void append(std::array<std::string_view, 96>& table, size_t& n,
                      const std::string_view (&items)[N]) {
  // n runs on from one list to the next, and together they must fit the 96 slots; they take 26 + 6
  // + 24 + 9 = 65.
  for (std::string_view s : items) table[n++] = s;
}

struct table {
  std::array<std::string_view, 96> items{};
  size_t size = 0;
};

table makeTable(tokenSet set) {
  table t;
  append(t.items, t.size, characters);
  append(t.items, t.size, sgr);
  if (set == tokenSet::any) {
    append(t.items, t.size, otherEscapes);
    append(t.items, t.size, controls);
  }
  return t;
}

}  // namespace

std::string expandTokens(std::string_view bytes, tokenSet set) {
  static const table anyTable = makeTable(tokenSet::any);
  static const table viewTable = makeTable(tokenSet::view);
  const table& t = set == tokenSet::any ? anyTable : viewTable;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if ((c >= 0x20 && c < 0x7F) || c == '\n') {
      out += static_cast<char>(c);
    } else {
      // Byte 0x80 is 128: among the 65 tokens of any it picks index 63, C2 85, and among the 32 of
      // view index 0, é. A raw tab is replaced too, by index 9.
      out += t.items[c % t.size];
    }
  }
  return out;
}

}  // namespace fuzz
