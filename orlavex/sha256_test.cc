#include "orlavex/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orlavex {
namespace {

TEST(Sha256, KnownDigests) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [in, want] : rows) {
    auto got = sha256Hex(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  // One million 'a', fed in uneven pieces that straddle the 64-byte block size.
  sha256 h;
  std::string piece(997, 'a');
  size_t left = 1000000;
  for (size_t n = 1; left > 0; n = n % 997 + 63) {
    size_t take = std::min({n, left, piece.size()});
    h.update(std::string_view(piece).substr(0, take));
    left -= take;
  }
  auto got = h.finishHex();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(DigestMatches, OnlyExactlySixtyFourHexDigits) {
  const std::string d = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = d;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string mixed = d;
  mixed[0] = 'B';
  EXPECT_TRUE(digestMatches(d, d));
  EXPECT_TRUE(digestMatches(d, upper));
  EXPECT_TRUE(digestMatches(d, mixed));

  std::string other = d;
  other[63] = 'c';
  std::string nonHex = d;
  nonHex[10] = 'g';
  const std::string never[] = {
      "", d.substr(0, 63), d + "0", std::string(" ") + d.substr(1), d.substr(0, 63) + " ", other, nonHex,
      std::string(64, 'z'),
  };
  for (const auto& e : never) EXPECT_FALSE(digestMatches(d, e)) << '"' << e << '"';
  // A malformed value equal to a malformed actual text still never matches.
  EXPECT_FALSE(digestMatches("xyz", "xyz"));
  EXPECT_FALSE(digestMatches(std::string(64, 'g'), std::string(64, 'g')));
}

}  // namespace
}  // namespace orlavex
