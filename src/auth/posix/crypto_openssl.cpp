// OpenSSL back-end of the crypto door.
#include "auth/crypto.h"
#include "auth/crypto_internal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace hv::auth::crypto {
namespace {

// Deleter for the cipher context, so the context is freed on every return path of Seal and Open.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Casts to the unsigned char pointers OpenSSL takes. The non-const overload lets OpenSSL write
// into the string's own buffer.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// A count of zero returns an empty string without calling RAND_bytes. The count is cast to int for
// that call.
Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(U(out), static_cast<int>(count)) != 1) {
    return Fail("random source unavailable");
  }
  return out;
}

// Returns the raw 32-byte digest, not hex text.
std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(U(data), data.size(), U(out));
  return out;
}

// The buffer is sized for the largest digest, then trimmed to the length HMAC reports.
std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(message), message.size(), U(out), &len);
  out.resize(len);
  return out;
}

// Output is nonce || ciphertext || tag, with a fresh random nonce on every call. The buffer is
// pre-sized so that each step writes at its offset. The && chain stops at the first failing step,
// and any failure gives "cipher failure".
Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  if (auto ok = detail::CheckKey(key); !ok) return Fail(ok.error());
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(nonce.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  int len = 0;
  int total = 0;
  // The nonce length is set before the key and nonce are supplied.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(*nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(out) + kGcmNonceSize, &len, U(plaintext),
                              static_cast<int>(plaintext.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), U(out) + kGcmNonceSize + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                                 U(out) + kGcmNonceSize + total) == 1;
  if (!ok) return Fail("cipher failure");
  return out;
}

// SplitSealed checks the key and the sizes. The tag is copied into a mutable string because the
// tag ctrl call takes a non-const pointer.
Result<std::string> Open(std::string_view key, std::string_view data) {
  auto parts = detail::SplitSealed(key, data);
  if (!parts) return Fail(parts.error());
  const std::string_view nonce = parts->nonce;
  const std::string_view body = parts->body;
  std::string tag(parts->tag);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), U(out), &len, U(body), static_cast<int>(body.size())) == 1;
  total = len;
  // The expected tag must be set before Final, which is where the comparison happens.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1;
  if (!ok) return Fail("cipher failure");
  // Final checks the tag; nothing decrypted is handed out unless it matches.
  if (EVP_DecryptFinal_ex(ctx.get(), U(out) + total, &len) != 1) {
    return Fail("message authentication failed");
  }
  // Trims the output to the bytes the update and final steps produced.
  out.resize(total + len);
  return out;
}

}  // namespace hv::auth::crypto
