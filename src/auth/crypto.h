#pragma once
// The program's only door to the crypto library. Byte strings travel as
// std::string; nothing of the library shows here.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hv::auth::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t count);

std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view message);

// AES-256-GCM with a fresh random 12-byte nonce and no additional data.
// Returns nonce || ciphertext || tag.
Result<std::string> Seal(std::string_view key, std::string_view plaintext);
// Opens what Seal produced: "malformed ciphertext" when shorter than a nonce,
// "message authentication failed" when the data or key do not match.
Result<std::string> Open(std::string_view key, std::string_view data);

// Unpadded URL-safe Base64 (RFC 4648 section 5).
std::string Base64Url(std::string_view data);
// Lowercase hexadecimal text.
std::string Hex(std::string_view data);

}  // namespace hv::auth::crypto
