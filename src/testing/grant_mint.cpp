/*
 * Builds signed grant tokens for tests: a key pair is made, the claims are filled in as JSON, and
 * the encoded text is signed and joined with dots. A failure in the crypto library ends the
 * program, so callers have no error to handle.
 */
#include "testing/grant_mint.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"

namespace yvo::testing {

SigningKey SigningKey::Generate(std::string kid) {
  auto kp = crypto::GenerateEd25519();
  if (!kp) {
    std::fprintf(stderr, "SigningKey::Generate: %s\n", kp.error().Text().c_str());
    std::abort();
  }
  return SigningKey{std::move(kid), std::move(kp->Private), std::move(kp->Public)};
}

std::string SigningKey::TrustEntry() const { return Kid + ":" + Base64Url(Public); }

Json AgentClaims(int64_t now, const Bytes& agentPub) {
  return Json{
      {"v", 1},
      {"aud", "agent"},
      {"typ", "agent-grant"},
      {"sid", "sess-1"},
      {"tid", "yvo"},
      {"jti", "jti-0123456789abcdef"},
      {"iat", now - 10},
      {"nbf", now - 10},
      {"exp", now + 600},
      {"perms", {"view", "control", "clipboard", "chat", "files", "terminal"}},
      {"tech", {{"name", "Alex Doe"}}},
      {"cnf", {{"k", Base64Url(agentPub)}}},
  };
}

std::string Mint(const SigningKey& key, const Json& claims) { return MintRaw(key, claims.dump()); }

std::string MintRaw(const SigningKey& key, std::string_view payloadText) {
  // The signature covers the prefix, key id and encoded payload just as they stand in the token,
  // so changing one of them afterwards breaks it.
  std::string signedText = "yvoc1." + key.Kid + "." + Base64Url(payloadText.data(), payloadText.size());
  auto sig = crypto::SignEd25519(key.Private, signedText);
  if (!sig) {
    std::fprintf(stderr, "MintRaw: %s\n", sig.error().Text().c_str());
    std::abort();
  }
  return signedText + "." + Base64Url(*sig);
}

}  // namespace yvo::testing
