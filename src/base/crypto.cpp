/*
 * Wraps OpenSSL's EVP, digest and random calls so that callers see Bytes, Result and Error instead
 * of handles and return codes. Each EVP handle sits in a unique_ptr with its OpenSSL free
 * function, so an early return releases it too. The one-shot SHA-256 runs through the same stream
 * class that callers feed in pieces. The text of a returned Error comes from OpenSSL's error
 * queue.
 */
#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace yvo::crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Error OpenSSLError(const char* what) {
  // Takes the oldest entry of the calling thread's queue, so this must run on the thread whose
  // call failed. The clear below drops the rest, which would otherwise turn up in the text of a
  // later, unrelated failure.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(what) + ": " + buf);
}

const unsigned char* Data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail(OpenSSLError("random source"));
  return out;
}

Bytes Sha1(std::string_view data) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(Data(data), data.size(), out.data());
  return out;
}

Bytes Sha256(std::string_view data) {
  Sha256Stream h;
  h.Add(data);
  return h.Digest();
}

struct Sha256Stream::Impl {
  MdCtx ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

Bytes Sha256Stream::Digest() {
  Bytes out(SHA256_DIGEST_LENGTH);
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), nullptr);
  return out;
}

std::string Sha256Stream::HexDigest() {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Digest()) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<KeyPair> GenerateEd25519() {
  auto seed = RandomBytes(32);
  if (!seed) return Fail(seed.error());
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), EVP_PKEY_free);
  if (!key) return Fail(OpenSSLError("ed25519 key"));
  KeyPair kp{*seed, Bytes(32)};
  size_t len = kp.Public.size();
  // len goes in as the buffer's size and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.Public.data(), &len) != 1 || len != 32) {
    return Fail(OpenSSLError("ed25519 public key"));
  }
  return kp;
}

Result<Bytes> SignEd25519(const Bytes& privateSeed, std::string_view msg) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateSeed.data(), privateSeed.size()),
           EVP_PKEY_free);
  if (!key) return Fail(OpenSSLError("ed25519 key"));
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing; the message goes in whole,
  // in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, Data(msg), msg.size()) != 1 || len != 64) {
    return Fail(OpenSSLError("ed25519 sign"));
  }
  return sig;
}

bool VerifyEd25519(const Bytes& publicKey, std::string_view msg, const Bytes& sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
           EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), Data(msg), msg.size()) == 1;
  // A bad signature is an ordinary answer, not an Error, but OpenSSL may queue an entry for it
  // that a later OpenSSLError on this thread would report.
  ERR_clear_error();
  return ok;
}

}  // namespace yvo::crypto
