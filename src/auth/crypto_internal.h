#pragma once
// What the crypto back-ends share: the key check and the layout of a sealed
// message (nonce || ciphertext || tag), so each back-end only does the cipher.
#include <string_view>

#include "auth/crypto.h"

namespace hv::auth::crypto::detail {

// A 32-byte key, or "invalid key size N".
Status CheckKey(std::string_view key);

struct SealedParts {
  std::string_view nonce;
  std::string_view body;
  std::string_view tag;
};
// Checks the key and splits what Seal produced, with Open's error texts.
Result<SealedParts> SplitSealed(std::string_view key, std::string_view data);

}  // namespace hv::auth::crypto::detail
