/*
 * Turns a failed check into a report on stderr and an abort. requireEqual prints the two differing
 * texts, then goes through require, which adds the broken rule and the input and ends the process.
 */
#include "fuzz/check.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

std::string quoted(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  bool afterHex = false;
  // Unsigned, so that byte 0xE2 gives the digit indexes 14 and 2 and not a negative one.
  for (unsigned char c : bytes) {
    // A hex escape swallows any hex digit after it, so split the literal there.
    const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                          (c >= 'A' && c <= 'F');
    // Byte 0x01 followed by 'a' comes out as \x01" "a.
    if (afterHex && hexDigit) out += "\" \"";
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      afterHex = false;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      afterHex = false;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0x0F];
      afterHex = true;
    }
  }
  return out;
}

void require(bool ok, std::string_view what, std::string_view input) {
  if (ok) return;
  // A string_view need not end in NUL, so `what` is printed by its length.
  std::fprintf(stderr, "\n*** invariant broken: %.*s\n*** input (%zu bytes): \"%s\"\n",
               static_cast<int>(what.size()), what.data(), input.size(), quoted(input).c_str());
  std::abort();
}

void requireEqual(std::string_view got, std::string_view want, std::string_view what,
                  std::string_view input) {
  if (got == want) return;
  std::fprintf(stderr, "\n*** got:  \"%s\"\n*** want: \"%s\"", quoted(got).c_str(),
               quoted(want).c_str());
  require(false, what, input);
}

}  // namespace fuzz
