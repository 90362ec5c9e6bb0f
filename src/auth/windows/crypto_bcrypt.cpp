// Windows back-end of the crypto door: the system's CNG (BCrypt) primitives,
// so the executable carries no crypto library. Output is byte for byte what the
// OpenSSL back-end gives, so a session file moves between the two builds.
#include "auth/crypto.h"
#include "auth/crypto_internal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace hv::auth::crypto {
namespace {

// NTSTATUS values that bcrypt.h does not name.
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

bool Ok(NTSTATUS s) { return s >= 0; }

PUCHAR U(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
PUCHAR U(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }

// Algorithm providers are costly to open and safe to share between threads:
// each is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE Provider(const wchar_t* alg, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!Ok(BCryptOpenAlgorithmProvider(&h, alg, nullptr, flags))) return nullptr;
  return h;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA256_ALGORITHM, 0);
  return h;
}

BCRYPT_ALG_HANDLE HmacProvider() {
  static const BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return h;
}

BCRYPT_ALG_HANDLE GcmProvider() {
  static const BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_AES_ALGORITHM, 0);
    if (alg && !Ok(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                     sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
      BCryptCloseAlgorithmProvider(alg, 0);
      alg = nullptr;
    }
    return alg;
  }();
  return h;
}

// SHA-256 of data, keyed (HMAC) when provider is the HMAC one. These cannot
// fail short of a broken system; an empty result then makes every later check
// fail rather than pass.
std::string Digest(BCRYPT_ALG_HANDLE alg, std::string_view key, std::string_view data) {
  if (!alg) return {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string out(32, '\0');
  bool ok = Ok(BCryptCreateHash(alg, &hash, nullptr, 0, key.empty() ? nullptr : U(key),
                                static_cast<ULONG>(key.size()), 0));
  // HashData takes ULONG lengths: feed large inputs in pieces.
  std::string_view rest = data;
  while (ok && !rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
    ok = Ok(BCryptHashData(hash, U(rest.substr(0, n)), static_cast<ULONG>(n), 0));
    rest.remove_prefix(n);
  }
  ok = ok && Ok(BCryptFinishHash(hash, U(out), static_cast<ULONG>(out.size()), 0));
  if (hash) BCryptDestroyHash(hash);
  if (!ok) return {};
  return out;
}

struct KeyHandle {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~KeyHandle() {
    if (h) BCryptDestroyKey(h);
  }
};

bool MakeKey(std::string_view key, KeyHandle& out) {
  const BCRYPT_ALG_HANDLE alg = GcmProvider();
  return alg && Ok(BCryptGenerateSymmetricKey(alg, &out.h, nullptr, 0, U(key),
                                              static_cast<ULONG>(key.size()), 0));
}

}  // namespace

Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && !Ok(BCryptGenRandom(nullptr, U(out), static_cast<ULONG>(count),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail("random source unavailable");
  }
  return out;
}

std::string Sha256(std::string_view data) { return Digest(Sha256Provider(), {}, data); }

std::string HmacSha256(std::string_view key, std::string_view message) {
  // CNG refuses an empty HMAC key; HMAC pads any key to the block size with
  // zeros, so one zero byte is the same key.
  static constexpr char kZero[1] = {0};
  return Digest(HmacProvider(), key.empty() ? std::string_view(kZero, 1) : key, message);
}

Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  if (auto ok = detail::CheckKey(key); !ok) return Fail(ok.error());
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(nonce.error());

  std::string out = *nonce;
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  KeyHandle k;
  if (!MakeKey(key, k)) return Fail("cipher failure");
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = U(out);
  info.cbNonce = static_cast<ULONG>(kGcmNonceSize);
  info.pbTag = U(out) + kGcmNonceSize + plaintext.size();
  info.cbTag = static_cast<ULONG>(kGcmTagSize);
  ULONG written = 0;
  const NTSTATUS s = BCryptEncrypt(k.h, plaintext.empty() ? nullptr : U(plaintext),
                                   static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                   plaintext.empty() ? nullptr : U(out) + kGcmNonceSize,
                                   static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!Ok(s) || written != plaintext.size()) return Fail("cipher failure");
  return out;
}

Result<std::string> Open(std::string_view key, std::string_view data) {
  auto parts = detail::SplitSealed(key, data);
  if (!parts) return Fail(parts.error());
  const std::string_view nonce = parts->nonce;
  const std::string_view body = parts->body;
  std::string tag(parts->tag);

  KeyHandle k;
  if (!MakeKey(key, k)) return Fail("cipher failure");
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  std::string nonceCopy(nonce);
  info.pbNonce = U(nonceCopy);
  info.cbNonce = static_cast<ULONG>(kGcmNonceSize);
  info.pbTag = U(tag);
  info.cbTag = static_cast<ULONG>(kGcmTagSize);
  std::string out(body.size(), '\0');
  ULONG written = 0;
  const NTSTATUS s = BCryptDecrypt(k.h, body.empty() ? nullptr : U(body), static_cast<ULONG>(body.size()),
                                   &info, nullptr, 0, body.empty() ? nullptr : U(out),
                                   static_cast<ULONG>(out.size()), &written, 0);
  if (s == kStatusAuthTagMismatch) return Fail("message authentication failed");
  // Nothing decrypted is handed out unless the tag matched.
  if (!Ok(s) || written != body.size()) return Fail("cipher failure");
  return out;
}

}  // namespace hv::auth::crypto
