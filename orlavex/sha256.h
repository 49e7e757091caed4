#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orlavex {

/// A SHA-256 digest (FIPS 180-4) computed over bytes fed in pieces.
class sha256 {
 public:
  /// Starts a digest of no bytes yet.
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  /// Adds `bytes` to the digested input.
  void update(std::string_view bytes);
  /// The digest of everything fed so far as 64 lower-case hexadecimal digits; call once.
  base::Result<std::string> finishHex();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

/// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
base::Result<std::string> sha256Hex(std::string_view bytes);

/// True when `expected` is exactly 64 hexadecimal digits naming the same digest as
/// `actualHex`, letter case ignored; anything else never matches.
bool digestMatches(std::string_view actualHex, std::string_view expected);

}  // namespace orlavex
