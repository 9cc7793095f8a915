/*
 * Keeps one OpenSSL digest context per object: the constructor starts it, Add feeds it, and
 * HexDigest finishes it, so no Add may follow.
 */
#include "control/sha.h"

#include <openssl/evp.h>

namespace yvo::control {

struct Sha256Stream::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

std::string Sha256Stream::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), md, &n);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0xa7 gives "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace yvo::control
