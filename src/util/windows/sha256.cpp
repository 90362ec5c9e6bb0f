/*
 * Implements Sha256Stream with Windows CNG. Impl holds the algorithm provider, opened once and
 * kept until destruction, and the current hash object, which Reset destroys and recreates. A
 * failure to open the provider or create the hash is thrown as bad_alloc.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "util/sha256.h"

namespace hv::util {

struct Sha256Stream::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  void Close() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
  ~Impl() {
    Close();
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) { Reset(); }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Reset() {
  impl_->Close();
  if (!impl_->alg && BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
    throw std::bad_alloc();
  if (BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0) throw std::bad_alloc();
}

void Sha256Stream::Update(std::string_view data) {
  while (!data.empty()) {
    // Data is fed in pieces of at most 2^30 bytes, so each length fits the ULONG that
    // BCryptHashData takes; 3 GiB, for instance, goes in as three calls.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::string Sha256Stream::HexSoFar() const {
  BCRYPT_HASH_HANDLE copy = nullptr;
  // 32 bytes is the SHA-256 digest length, giving 64 hex characters.
  unsigned char md[32];
  std::string out;
  // Finishing a duplicate keeps the running hash usable for more Update calls. A failed duplicate
  // or finish returns an empty string.
  if (BCryptDuplicateHash(impl_->hash, &copy, nullptr, 0, 0) != 0) return out;
  const bool ok = BCryptFinishHash(copy, md, sizeof md, 0) == 0;
  BCryptDestroyHash(copy);
  if (!ok) return out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace hv::util
