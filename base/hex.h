#pragma once

#include <string>

namespace base {

/// Appends `byte` to `out` as two lower-case hexadecimal digits.
inline void appendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

}  // namespace base
