// The few cryptographic operations the agent needs, on OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace yvo::crypto {

// Bytes from the system's secure random source.
Result<Bytes> RandomBytes(size_t n);

Bytes Sha1(std::string_view data);
Bytes Sha256(std::string_view data);

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(std::string_view data);
  // The 32-byte digest; the stream is used up.
  Bytes Digest();
  // The digest as 64 lower-case hexadecimal digits; the stream is used up.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An Ed25519 key pair: a 32-byte seed (private) and a 32-byte public key.
struct KeyPair {
  Bytes Private;
  Bytes Public;
};

Result<KeyPair> GenerateEd25519();
// A 64-byte signature.
Result<Bytes> SignEd25519(const Bytes& privateSeed, std::string_view msg);
bool VerifyEd25519(const Bytes& publicKey, std::string_view msg, const Bytes& sig);

}  // namespace yvo::crypto
