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
      // 112 bytes: the padding does not fit the second block, so a third one follows.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Exactly one block of data: the padding takes a whole block of its own.
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& [in, want] : rows) {
    auto got = sha256Hex(in);
    ASSERT_TRUE(got.ok()) << in;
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
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, DigestIsTakenOnce) {
  // A second digest of the same object must not pass for the digest of no bytes.
  sha256 h;
  h.update("abc");
  auto first = h.finishHex();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.update("abc");
  auto again = h.finishHex();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "sha-256 digest already taken");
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
  // Built piece by piece: g++ 12 at -O3 takes the inlined concatenations for overlapping
  // copies and warns where nothing overlaps.
  std::string longer = d;
  longer += '0';
  std::string leadingBlank(1, ' ');
  leadingBlank.append(d, 1, std::string::npos);
  std::string trailingBlank = d.substr(0, 63);
  trailingBlank += ' ';
  const std::string never[] = {
      "", d.substr(0, 63), longer, leadingBlank, trailingBlank, other, nonHex, std::string(64, 'z'),
  };
  for (const auto& e : never) EXPECT_FALSE(digestMatches(d, e)) << '"' << e << '"';
  // A malformed value equal to a malformed actual text still never matches.
  EXPECT_FALSE(digestMatches("xyz", "xyz"));
  EXPECT_FALSE(digestMatches(std::string(64, 'g'), std::string(64, 'g')));
}

}  // namespace
}  // namespace orlavex
