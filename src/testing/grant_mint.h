// Test-only: signing keys and grant tokens as the service would issue them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"

namespace yvo::testing {

struct SigningKey {
  std::string Kid;
  Bytes Private;  // 32-byte Ed25519 seed
  Bytes Public;

  // A fresh random key pair; aborts when the crypto library fails.
  static SigningKey Generate(std::string kid);
  // "kid:base64url(public)", as the trusted key list holds it.
  std::string TrustEntry() const;
};

// Claims of a valid agent grant at `now`: v 1, aud "agent", typ
// "agent-grant", sid "sess-1", tid "yvo", a 20-character jti, iat = nbf =
// now - 10, exp = now + 600, all six screen and tool permissions, tech name
// "Alex Doe", and cnf bound to `agentPub`.
Json AgentClaims(int64_t now, const Bytes& agentPub);

// "yvoc1.<kid>.<base64url payload>.<base64url signature>" with the claims
// encoded compactly.
std::string Mint(const SigningKey& key, const Json& claims);

// The same with an arbitrary payload text, for payloads no Json value can
// produce (bad UTF-8, odd number spellings, trailing bytes).
std::string MintRaw(const SigningKey& key, std::string_view payloadText);

}  // namespace yvo::testing
