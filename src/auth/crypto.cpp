// Encodings shared by every crypto back-end.
#include "auth/crypto.h"
#include "auth/crypto_internal.h"

namespace hv::auth::crypto {

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact unpadded length: 4 bytes reserve (16+2)/3 = 6 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Each group of three bytes becomes a 24-bit value whose four 6-bit slices, high to low, pick
  // four characters.
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // A trailing single byte gives two characters and two bytes give three, with no padding; for
  // example "M" (0x4D) gives indices 19 and 16, "TQ".
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // High nibble first, so byte 0x4D becomes "4d".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace detail {

Status CheckKey(std::string_view key) {
  // AES-256 needs a 32-byte key.
  if (key.size() != 32) return Fail("invalid key size " + std::to_string(key.size()));
  return {};
}

// Splits nonce || body || tag into views of data, so data must outlive the parts; exactly 28 bytes
// gives an empty body.
Result<SealedParts> SplitSealed(std::string_view key, std::string_view data) {
  if (auto ok = CheckKey(key); !ok) return Fail(ok.error());
  if (data.size() < kGcmNonceSize) return Fail("malformed ciphertext");
  const std::string_view sealed = data.substr(kGcmNonceSize);
  // Too short for a tag is reported as an authentication failure, as Open promises.
  if (sealed.size() < kGcmTagSize) return Fail("message authentication failed");
  const std::size_t bodySize = sealed.size() - kGcmTagSize;
  return SealedParts{data.substr(0, kGcmNonceSize), sealed.substr(0, bodySize), sealed.substr(bodySize)};
}

}  // namespace detail

}  // namespace hv::auth::crypto
