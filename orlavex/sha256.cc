#include "orlavex/sha256.h"

#include "base/hex.h"

#include <nettle/sha2.h>

#include <cctype>

namespace orlavex {

// Nettle's context is plain data: no allocation, no global initialisation and no
// configuration read from the server, so nothing outside the binary decides how the digest
// that guards what runs as root is computed.
struct sha256::state {
  sha256_ctx ctx;
  bool finished = false;
};

sha256::sha256() : s_(std::make_unique<state>()) { sha256_init(&s_->ctx); }

sha256::~sha256() = default;

void sha256::update(std::string_view bytes) {
  if (s_->finished || bytes.empty()) return;
  sha256_update(&s_->ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

base::Result<std::string> sha256::finishHex() {
  // Nettle starts a new digest once one is taken: a second call would quietly give the
  // digest of no bytes instead of an error.
  if (s_->finished) return base::Error("sha-256 digest already taken");
  s_->finished = true;
  uint8_t md[SHA256_DIGEST_SIZE];
  sha256_digest(&s_->ctx, sizeof md, md);
  std::string hex;
  hex.reserve(2 * sizeof md);
  for (uint8_t byte : md) base::appendHex(hex, byte);
  return hex;
}

base::Result<std::string> sha256Hex(std::string_view bytes) {
  sha256 h;
  h.update(bytes);
  return h.finishHex();
}

bool digestMatches(std::string_view actualHex, std::string_view expected) {
  if (expected.size() != 64 || actualHex.size() != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    auto e = static_cast<unsigned char>(expected[i]);
    auto a = static_cast<unsigned char>(actualHex[i]);
    if (!std::isxdigit(e) || std::tolower(e) != std::tolower(a)) return false;
  }
  return true;
}

}  // namespace orlavex
