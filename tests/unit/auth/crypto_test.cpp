/*
 * Exercises SHA-256, HMAC, unpadded URL-safe base64, and the Seal/Open pair under a 32-byte key.
 * Sealing adds 28 bytes, and two seals of the same text differ. Open calls a too-short input
 * malformed, while any other damage, including a wrong key, is an authentication failure.
 */
#include "auth/crypto.h"

#include <gtest/gtest.h>

namespace hv::auth::crypto {
namespace {

std::string Key(char fill = 'k') { return std::string(32, fill); }

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64UrlIsUnpaddedAndUrlSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Url(in), out) << in;
  // 32 bytes make 43 characters: 256 bits in 6-bit groups, rounded up, with no padding.
  EXPECT_EQ(Base64Url(std::string(32, '\0')).size(), 43u);
}

TEST(Crypto, SealAndOpenRoundTripWithFreshNonce) {
  auto a = Seal(Key(), "secret text");
  auto b = Seal(Key(), "secret text");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 11u + 28u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Open(Key(), *a).value(), "secret text");
  EXPECT_EQ(Open(Key(), *b).value(), "secret text");
}

TEST(Crypto, OpenRejectsShortTamperedAndWrongKey) {
  auto sealed = Seal(Key(), "payload").value();
  // 11 bytes is malformed, but 12 already reaches authentication, so the length boundary sits at
  // 12.
  EXPECT_EQ(Open(Key(), sealed.substr(0, 11)).error().message(), "malformed ciphertext");
  // Nonce only, or nonce with a cut tag: too short to authenticate.
  EXPECT_EQ(Open(Key(), sealed.substr(0, 12)).error().message(), "message authentication failed");
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_EQ(Open(Key(), bad).error().message(), "message authentication failed") << "byte " << i;
  }
  EXPECT_EQ(Open(Key('x'), sealed).error().message(), "message authentication failed");
  // A key that is not 32 bytes refuses to seal.
  EXPECT_FALSE(Seal("short key", "x"));
}

}  // namespace
}  // namespace hv::auth::crypto
