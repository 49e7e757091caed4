#include "orlavex/sha256.h"

#include <cctype>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>

namespace orlavex {

struct sha256::state {
  EVP_MD_CTX* ctx = nullptr;
  // A failure is remembered and reported once, at the end, so callers feed without checks.
  bool failed = false;
};

sha256::sha256() : s_(std::make_unique<state>()) {
  // The tool reads no files of its own: a server's OpenSSL configuration must not decide
  // which providers compute the digest that guards what runs as root.
  static std::once_flag init;
  std::call_once(init, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
  s_->ctx = EVP_MD_CTX_new();
  s_->failed = s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1;
}

sha256::~sha256() { EVP_MD_CTX_free(s_->ctx); }

void sha256::update(std::string_view bytes) {
  if (s_->failed || bytes.empty()) return;
  s_->failed = EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size()) != 1;
}

term::Result<std::string> sha256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (s_->failed || EVP_DigestFinal_ex(s_->ctx, md, &len) != 1 || len != 32) {
    s_->failed = true;
    return term::Error("sha-256 digest could not be computed");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 0x0f];
  }
  return hex;
}

term::Result<std::string> sha256Hex(std::string_view bytes) {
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
