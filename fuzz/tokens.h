#pragma once

#include <string>
#include <string_view>

namespace fuzz {

/// Which bytes the fuzz input's non-ASCII bytes stand for.
enum class tokenSet {
  /// Wide, combining and emoji characters, bytes that are no UTF-8, every kind of escape
  /// sequence (finished or not) and control characters.
  any,
  /// Only what a view holds: characters of every width, bytes that are no UTF-8 and SGR
  /// sequences; no cursor movement and no control character but LF.
  view,
};

/// `bytes` with each printable ASCII byte and LF kept and each other byte replaced by the
/// token of `set` it selects, so that short mutated inputs reach multi-byte characters and
/// whole escape sequences.
std::string expandTokens(std::string_view bytes, tokenSet set);

}  // namespace fuzz
