// Grant verification: whether a grant token is genuine and meant for us.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace yvo::grant {

// Key id → Ed25519 public key (32 bytes).
using Keys = std::map<std::string, Bytes>;

// The refusal: yvo::Error with this payload and the text "grant: " + Code.
struct Error {
  std::string Code;
};

// Known permissions, in this order.
inline const std::vector<std::string> Perms = {"view",     "control", "clipboard", "chat",
                                               "files", "terminal", "elevate",   "record"};

inline constexpr int64_t MaxLifetimeS = 900;
inline constexpr int64_t ClockSkewS = 30;

struct Tech {
  std::string Name;
};
struct Job {
  std::string Ref;
};

struct Claims {
  std::string Sid;
  std::string Tid;
  std::string Aud;
  std::string Jti;
  int64_t Iat = 0;
  int64_t Nbf = 0;
  int64_t Exp = 0;
  std::vector<std::string> Perms;  // in the token's order
  grant::Tech Tech;
  std::optional<grant::Job> Job;
  bool Record = false;
};

// Memory of grant ids already accepted.
class Seen {
 public:
  virtual ~Seen() = default;
  virtual bool Has(const std::string& jti) = 0;
  virtual void Add(const std::string& jti) = 0;
};

struct Options {
  const Keys* TrustedKeys = nullptr;  // absent: misconfigured
  std::string Audience;               // "agent" or "console"
  int64_t Now = 0;                    // Unix seconds, the caller's clock
  Bytes OwnKey;                       // the agent's session public key
  std::string Tenant;                 // empty: "yvo"
  grant::Seen* Seen = nullptr;
};

// Reads no clock and no files.
yvo::Result<Claims> Verify(std::string_view token, const Options& opts);

// "kid:base64url-key" entries separated by ","; bad entries and the id
// "test-1" are skipped; a later entry with the same id wins.
Keys ParseKeys(std::string_view list);

// The keys built into the program, parsed once.
const Keys& TrustedKeys();

}  // namespace yvo::grant
