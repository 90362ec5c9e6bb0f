/*
 * Implements Sha256Stream on an OpenSSL digest context that Impl owns and frees. The constructor
 * throws bad_alloc when no context could be made, and otherwise starts the digest.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "util/sha256.h"

namespace hv::util {

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx) throw std::bad_alloc();
  Reset();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Reset() { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }

void Sha256Stream::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256Stream::HexSoFar() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finishing a copy leaves the live context untouched, so feeding can go on. Any failure leaves
  // len at 0 and so gives an empty string.
  if (!copy || !EVP_MD_CTX_copy_ex(copy, impl_->ctx) || !EVP_DigestFinal_ex(copy, md, &len)) len = 0;
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace hv::util
