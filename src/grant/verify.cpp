#include <array>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "grant/grant.h"
#include "base/utf8.h"
#include "grant/internal/text.h"

namespace yvo::grant {
namespace {

using internal::IsIdText;
using internal::IsKid;
using internal::SafeText;

constexpr size_t kMaxTokenLen = 4096;
constexpr std::string_view kTag = "yvoc1";
constexpr uint64_t kMaxTime = (uint64_t{1} << 53) - 1;

// The audiences we know and the token type each one carries.
const char* TypeOf(std::string_view aud) {
  if (aud == "agent") return "agent-grant";
  if (aud == "console") return "console-grant";
  return nullptr;
}

std::unexpected<yvo::Error> Refuse(std::string code) {
  std::string text = "grant: " + code;
  return Fail(yvo::Error::Typed(Error{std::move(code)}, std::move(text)));
}

bool IsSid(std::string_view s) { return IsIdText(s, 1, 64); }
bool IsJti(std::string_view s) { return IsIdText(s, 16, 64); }

// Strict base64url; the character check runs first so that nothing outside
// the alphabet (such as "=") ever reaches the decoder.
std::optional<Bytes> DecodePart(std::string_view s) {
  if (!IsIdText(s, 1, SIZE_MAX)) return std::nullopt;
  return DecodeBase64Url(s);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at text[i] (pointing at the backslash), or -1.
int32_t EscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// The issuer's JSON decoder turns an unpaired surrogate escape into U+FFFD
// rather than refusing the document; our parser refuses it. Rewriting such
// escapes first keeps both sides agreeing on which payloads are well formed.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    int32_t cp = EscapeAt(text, i);
    if (cp < 0xD800 || cp > 0xDFFF) {
      // Not a surrogate escape (or not a \u escape at all): keep the pair of
      // characters so that an escaped quote does not end the string.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    int32_t low = EscapeAt(text, i + 6);
    if (cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out += "\\uFFFD";
      i += 6;
    }
  }
  return out;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One JSON object in valid UTF-8 with only JSON white space around it.
std::optional<Json> ParsePayload(std::string_view bytes) {
  // A raw NUL is never valid JSON, but the parser takes it for the end of
  // input and would ignore whatever follows.
  if (!ValidUtf8(bytes) || bytes.find('\0') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (start < bytes.size() && IsJsonSpace(bytes[start])) ++start;
  // The parser would skip a byte-order mark; we do not allow one.
  if (start == bytes.size() || bytes[start] != '{') return std::nullopt;
  return ParseObject(ReplaceLoneSurrogates(bytes));
}

const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* Text(const Json* v) {
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A JSON integer token of the form [1-9][0-9]* from 1 to 2^53 - 1. Floats
// (1.0, 1e3, or integers too large for 64 bits) and negative numbers
// (including -0) are not.
std::optional<int64_t> PositiveTime(const Json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  uint64_t u = v->get<uint64_t>();
  if (u < 1 || u > kMaxTime) return std::nullopt;
  return static_cast<int64_t>(u);
}

// The claim checks, first failure wins. `code` receives the refusal.
std::optional<Claims> CheckClaims(const Json& p, const Options& opts, const std::string& tenant,
                                  std::string& code) {
  auto fail = [&](const char* c) {
    code = c;
    return std::nullopt;
  };
  Claims out;

  const Json* v = Member(p, "v");
  if (!v || !v->is_number_unsigned() || v->get<uint64_t>() != 1) return fail("bad_version");

  const std::string* aud = Text(Member(p, "aud"));
  const char* type = aud ? TypeOf(*aud) : nullptr;
  if (!type) return fail("bad_audience");
  if (*aud != opts.Audience) return fail("wrong_audience");
  out.Aud = *aud;

  const std::string* typ = Text(Member(p, "typ"));
  if (!typ || *typ != type) return fail("bad_type");

  const std::string* sid = Text(Member(p, "sid"));
  if (!sid || !IsSid(*sid)) return fail("bad_sid");
  out.Sid = *sid;

  const std::string* tid = Text(Member(p, "tid"));
  if (!tid || !IsSid(*tid)) return fail("bad_tid");
  if (*tid != tenant) return fail("wrong_tenant");
  out.Tid = *tid;

  const std::string* jti = Text(Member(p, "jti"));
  if (!jti || !IsJti(*jti)) return fail("bad_jti");
  out.Jti = *jti;

  auto iat = PositiveTime(Member(p, "iat"));
  auto nbf = PositiveTime(Member(p, "nbf"));
  auto exp = PositiveTime(Member(p, "exp"));
  if (!iat || !nbf || !exp) return fail("bad_time");
  if (!(*iat <= *nbf && *nbf < *exp)) return fail("bad_time");
  if (*exp - *iat > MaxLifetimeS) return fail("lifetime_too_long");
  // nbf <= now + skew, written so that a huge `now` cannot overflow.
  if (*nbf - ClockSkewS > opts.Now) return fail("not_yet_valid");
  if (*exp <= opts.Now - ClockSkewS) return fail("expired");
  out.Iat = *iat;
  out.Nbf = *nbf;
  out.Exp = *exp;

  const Json* perms = Member(p, "perms");
  if (!perms || !perms->is_array() || perms->empty() || perms->size() > Perms.size())
    return fail("bad_perms");
  std::set<std::string_view> seen;
  for (const Json& e : *perms) {
    const std::string* name = Text(&e);
    if (!name || !seen.insert(*name).second) return fail("bad_perms");
    bool known = false;
    for (const std::string& k : Perms) known = known || k == *name;
    if (!known) return fail("bad_perms");
    out.Perms.push_back(*name);
  }
  if (!seen.contains("view")) return fail("bad_perms");

  const Json* tech = Member(p, "tech");
  const std::string* techName = tech && tech->is_object() ? Text(Member(*tech, "name")) : nullptr;
  if (!techName || !SafeText(*techName, 80)) return fail("bad_tech");
  out.Tech.Name = *techName;

  if (const Json* job = Member(p, "job"); job && !job->is_null()) {
    const std::string* ref = job->is_object() ? Text(Member(*job, "ref")) : nullptr;
    if (!ref || !SafeText(*ref, 32)) return fail("bad_job");
    out.Job = grant::Job{*ref};
  }

  if (const Json* rec = Member(p, "rec")) {
    if (!rec->is_boolean()) return fail("bad_rec");
    out.Record = rec->get<bool>();
  }

  if (opts.Audience != "agent") return out;

  const Json* cnf = Member(p, "cnf");
  const std::string* k = cnf && cnf->is_object() ? Text(Member(*cnf, "k")) : nullptr;
  std::optional<Bytes> key = k ? DecodePart(*k) : std::nullopt;
  if (!key || key->size() != 32) return fail("bad_cnf");
  // The comparison must not reveal how much of the key matched.
  if (opts.OwnKey.size() != 32 || !ConstantTimeEqual(key->data(), key->size(), opts.OwnKey.data(), 32)) {
    return fail("cnf_mismatch");
  }
  return out;
}

}  // namespace

Result<Claims> Verify(std::string_view token, const Options& opts) {
  const std::string tenant = opts.Tenant.empty() ? "yvo" : opts.Tenant;
  if (!TypeOf(opts.Audience) || !opts.TrustedKeys || opts.Now <= 0 || !IsSid(tenant) ||
      (opts.Audience == "agent" && opts.OwnKey.empty())) {
    return Refuse("misconfigured");
  }

  if (token.size() > kMaxTokenLen) return Refuse("malformed");
  std::array<std::string_view, 4> parts;
  size_t count = 0;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    if (count == parts.size()) return Refuse("malformed");
    parts[count++] =
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4 || parts[0] != kTag || !IsKid(parts[1])) return Refuse("malformed");
  const std::string_view kid = parts[1], payloadPart = parts[2], sigPart = parts[3];

  auto key = opts.TrustedKeys->find(std::string(kid));
  if (key == opts.TrustedKeys->end() || key->second.size() != 32) return Refuse("unknown_kid");

  std::optional<Bytes> sig = DecodePart(sigPart);
  if (!sig || sig->size() != 64) return Refuse("malformed");

  // The signature covers the token as received, up to the last dot.
  std::string_view signedText = token.substr(0, token.size() - sigPart.size() - 1);
  if (!crypto::VerifyEd25519(key->second, signedText, *sig)) return Refuse("bad_signature");

  std::optional<Bytes> payload = DecodePart(payloadPart);
  if (!payload) return Refuse("malformed");

  std::optional<Json> claims =
      ParsePayload(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims) return Refuse("bad_payload");

  std::string code;
  std::optional<Claims> out = CheckClaims(*claims, opts, tenant, code);
  if (!out) return Refuse(code);

  if (opts.Seen) {
    if (opts.Seen->Has(out->Jti)) return Refuse("replayed");
    opts.Seen->Add(out->Jti);
  }
  return std::move(*out);
}

}  // namespace yvo::grant
