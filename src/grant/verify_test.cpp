/*
 * Exercises Verify by minting a token, running it through a chosen set of options and comparing
 * the outcome, written as "ok" or a refusal code. The fixture holds a trusted signer, an agent key
 * and working options, and a test starts from valid claims and spoils one thing, so the code it
 * expects points at a single check. Claim tables do this through small edit functions run by one
 * parameterized test. Cases with two faults, or with a recording replay store, fix the order of
 * the checks. The last test damages tokens and payloads at random and accepts known outcomes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "grant/grant.h"
#include "testing/grant_mint.h"

namespace yvo::grant {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using yvo::testing::AgentClaims;
using yvo::testing::Mint;
using yvo::testing::MintRaw;
using yvo::testing::SigningKey;

// The clock is fixed, so offsets such as kNow + 600 give the same verdict on every run.
constexpr int64_t kNow = 1'700'000'000;
// 2^53 - 1 is 9007199254740991, the top of the range in which a double holds every integer
// exactly. The tests treat it as the last acceptable time.
constexpr int64_t kMaxTime = (int64_t{1} << 53) - 1;

// "ok" or the refusal code, so that tables can name either outcome.
std::string Outcome(const Result<Claims>& r) {
  // An error of another type yields a string that matches no code in the tables, so it fails the
  // comparison and shows its text. A typed error must also read as "grant: " followed by its code,
  // which ties message and code together in each test that comes through here.
  if (r) return "ok";
  const Error* e = As<Error>(r.error());
  if (!e) return "untyped error: " + r.error().Text();
  EXPECT_EQ(r.error().Text(), "grant: " + e->Code);
  return e->Code;
}

// Puts raw JSON text where a Json value cannot express it (1e3, -0, escapes):
// a marker string that Encode swaps for the text.
std::vector<std::string>& RawTexts() {
  // Texts are appended and never removed, so the index inside a marker stays right for test
  // parameters that are built well before their token is minted.
  static std::vector<std::string> texts;
  return texts;
}
// The result is an ordinary JSON string and can sit anywhere a value can. It becomes the raw text
// only in Encode; dumping the claims another way would leave the marker in the payload.
Json Raw(std::string text) {
  RawTexts().push_back(std::move(text));
  return "<<raw:" + std::to_string(RawTexts().size() - 1) + ">>";
}

std::string Encode(const Json& claims) {
  std::string s = claims.dump();
  // The search string includes the opening quote and is 7 characters long, and the closing one is
  // 3, so the quotes go away with the marker. With "1e3" stored at index 2, "iat":"<<raw:2>>"
  // becomes "iat":1e3. A raw text that should be a JSON string must therefore bring its own
  // quotes.
  for (size_t at; (at = s.find("\"<<raw:")) != std::string::npos;) {
    size_t end = s.find(">>\"", at);
    size_t index = std::stoul(s.substr(at + 7, end - at - 7));
    s.replace(at, end + 3 - at, RawTexts()[index]);
  }
  return s;
}

// GoogleTest builds a new fixture for each test, so a test may change keys_ and opts_ freely. The
// options point at keys_ rather than holding a copy, and later edits to the map take effect in the
// next Verify call.
class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() {
    keys_[signer_.Kid] = signer_.Public;
    opts_.TrustedKeys = &keys_;
    opts_.Audience = "agent";
    opts_.Now = kNow;
    opts_.OwnKey = agent_.Public;
  }

  std::string Token(const Json& claims) const { return MintRaw(signer_, Encode(claims)); }
  // The edit works on claims that would pass, which leaves the edit as the one reason for a
  // refusal. It runs before signing, so the signature holds and the claim checks are reached.
  std::string Token(const std::function<void(Json&)>& edit) const {
    Json c = AgentClaims(kNow, agent_.Public);
    edit(c);
    return Token(c);
  }
  std::string Code(std::string_view token) const { return Outcome(Verify(token, opts_)); }

  SigningKey signer_ = SigningKey::Generate("k1");
  SigningKey agent_ = SigningKey::Generate("agent");
  Keys keys_;
  Options opts_;
};

TEST_F(VerifyTest, AcceptsAValidGrantAndReturnsItsClaims) {
  auto claims = Verify(Token(AgentClaims(kNow, agent_.Public)), opts_);
  // A fatal assertion is needed here, because the lines below read through the result and a
  // refused grant has no claims to read.
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->Sid, "sess-1");
  EXPECT_EQ(claims->Tid, "yvo");
  EXPECT_EQ(claims->Aud, "agent");
  EXPECT_EQ(claims->Jti, "jti-0123456789abcdef");
  EXPECT_EQ(claims->Iat, kNow - 10);
  EXPECT_EQ(claims->Nbf, kNow - 10);
  EXPECT_EQ(claims->Exp, kNow + 600);
  EXPECT_THAT(claims->Perms, ElementsAre("view", "control", "clipboard", "chat", "files", "terminal"));
  EXPECT_EQ(claims->Tech.Name, "Alex Doe");
  EXPECT_FALSE(claims->Job.has_value());
  EXPECT_FALSE(claims->Record);
}

TEST_F(VerifyTest, ReadsOptionalMembersAndKeepsPermissionOrder) {
  auto claims = Verify(Token([](Json& c) {
                         // The order is deliberately not the usual one, with "view" in the middle.
                         // ElementsAre compares positions, so sorting or regrouping the
                         // permissions would fail the test.
                         c["perms"] = {"files", "view", "record"};
                         c["job"] = {{"ref", "JOB-42"}};
                         c["rec"] = true;
                         // A member that Verify does not know is ignored whatever its shape, so an
                         // issuer can add one without breaking acceptance.
                         c["extra"] = {{"ignored", {1, 2, 3}}};
                       }),
                       opts_);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_THAT(claims->Perms, ElementsAre("files", "view", "record"));
  ASSERT_TRUE(claims->Job.has_value());
  EXPECT_EQ(claims->Job->Ref, "JOB-42");
  EXPECT_TRUE(claims->Record);
}

TEST_F(VerifyTest, ConsoleGrantsNeedNoAgentKey) {
  // Three claims change together: the type has to go with the audience, and the key binding is
  // dropped because a console has no key to compare. Changing the audience alone would end in
  // "bad_type".
  Json c = AgentClaims(kNow, agent_.Public);
  c["aud"] = "console";
  c["typ"] = "console-grant";
  c.erase("cnf");
  opts_.Audience = "console";
  opts_.OwnKey.clear();
  EXPECT_EQ(Code(Token(c)), "ok");

  // The agent audience does not accept a console grant, nor the reverse.
  opts_.Audience = "agent";
  opts_.OwnKey = agent_.Public;
  EXPECT_EQ(Code(Token(c)), "wrong_audience");
}

TEST_F(VerifyTest, TenantDefaultsToYvoAndOtherwiseMustMatch) {
  // "acme" is a well-formed tenant, so the refusal comes from the comparison and not from the
  // shape check. The same token passes once the option names that tenant.
  std::string other = Token([](Json& c) { c["tid"] = "acme"; });
  EXPECT_EQ(Code(other), "wrong_tenant");
  opts_.Tenant = "acme";
  EXPECT_EQ(Code(other), "ok");
  EXPECT_EQ(Code(Token(AgentClaims(kNow, agent_.Public))), "wrong_tenant");
}

TEST_F(VerifyTest, RefusesUnusableOptionsBeforeLookingAtTheToken) {
  const Keys empty;
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
  } cases[] = {
      {"unknown audience", [](Options& o) { o.Audience = "viewer"; }},
      {"empty audience", [](Options& o) { o.Audience = ""; }},
      {"no key map", [](Options& o) { o.TrustedKeys = nullptr; }},
      {"zero now", [](Options& o) { o.Now = 0; }},
      {"negative now", [](Options& o) { o.Now = -1; }},
      {"tenant with a space", [](Options& o) { o.Tenant = "a b"; }},
      {"tenant of 65 characters", [](Options& o) { o.Tenant = std::string(65, 't'); }},
      {"agent without own key", [](Options& o) { o.OwnKey.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so faults do not pile up and opts_ is still usable after the
    // loop.
    Options o = opts_;
    c.edit(o);
    EXPECT_EQ(Outcome(Verify(Token(AgentClaims(kNow, agent_.Public)), o)), "misconfigured");
    // With working options this text would be "malformed". Getting "misconfigured" shows that the
    // options are checked before the token is parsed.
    EXPECT_EQ(Outcome(Verify("garbage", o)), "misconfigured");
  }
  // An empty map is usable; it just trusts nobody.
  opts_.TrustedKeys = &empty;
  EXPECT_EQ(Code(Token(AgentClaims(kNow, agent_.Public))), "unknown_kid");
}

// A valid token of exactly `len` characters, found by padding an ignored
// member and varying the key id length (base64 grows in steps of 1 or 2).
std::string TokenOfLength(size_t len, const Bytes& agentPub, Keys& keys) {
  // Unpadded base64 turns 3k, 3k+1 and 3k+2 bytes into 4k, 4k+2 and 4k+3 characters, so a payload
  // part never has 4k+1. When the wanted length falls on that gap, a key id one character longer
  // moves the payload to a length that exists.
  for (size_t kidLen = 1; kidLen <= 4; ++kidLen) {
    SigningKey key = SigningKey::Generate(std::string(kidLen, 'k'));
    Json base = AgentClaims(kNow, agentPub);
    base["pad"] = "";
    size_t missing = len - std::min(len, Mint(key, base).size());
    // Three payload bytes make four characters, so about missing * 3 / 4 bytes of padding are
    // needed. The search starts up to 4 bytes below that to absorb rounding, and the inner min
    // keeps the unsigned subtraction from wrapping below zero.
    for (size_t pad = missing * 3 / 4 - std::min<size_t>(missing * 3 / 4, 4); pad < 4000; ++pad) {
      Json c = AgentClaims(kNow, agentPub);
      c["pad"] = std::string(pad, 'x');
      std::string t = Mint(key, c);
      if (t.size() == len) {
        keys[key.Kid] = key.Public;
        return t;
      }
      // Length never shrinks as padding grows, so once it is passed this key id cannot give the
      // wanted length and the next one is tried.
      if (t.size() > len) break;
    }
  }
  ADD_FAILURE() << "no token of length " << len;
  return "";
}

TEST_F(VerifyTest, LengthLimitIsInclusive) {
  // Tag, dots, signature and a one-character key id take 95 characters. For 4096 that leaves 4001,
  // which is 4k+1 and impossible, so the key id becomes "kk". For 4097 it leaves 4002, which works
  // with "k". The two tokens thus use different map entries, and the second call does not replace
  // the key of the first.
  std::string at = TokenOfLength(4096, agent_.Public, keys_);
  std::string over = TokenOfLength(4097, agent_.Public, keys_);
  EXPECT_EQ(Code(at), "ok");
  EXPECT_EQ(Code(over), "malformed");
}

TEST_F(VerifyTest, RefusesBadShapes) {
  const std::string good = Token(AgentClaims(kNow, agent_.Public));
  // The dots split the token into tag, key id, payload and signature. Pieces cut at d2 keep their
  // leading dot, so the cases below can put another key id in front without adding a separator.
  const size_t d1 = good.find('.'), d2 = good.find('.', d1 + 1), d3 = good.rfind('.');
  const std::string payloadPart = good.substr(d2 + 1, d3 - d2 - 1);
  const std::string sigPart = good.substr(d3 + 1);
  // Signs the tag, key id and payload text exactly as given, even when the payload is not valid
  // base64url. With a matching signature, the refusal has to come from the payload's form and not
  // from "bad_signature".
  auto signedWith = [&](const std::string& kid, const std::string& payload) {
    std::string text = "yvoc1." + kid + "." + payload;
    return text + "." + Base64Url(*crypto::SignEd25519(signer_.Private, text));
  };
  // An Ed25519 signature is 64 bytes. What was signed does not matter here, because the cut
  // signature is refused for its length before it is checked against the text.
  Bytes sig63 = *crypto::SignEd25519(signer_.Private, "x");
  sig63.pop_back();
  // The last of 86 characters carries 2 data bits and 4 unused ones; "B"
  // sets an unused one.
  std::string sigLeftoverBits = sigPart;
  // With the four unused bits at zero, the last character can only be A, Q, g or w (values 0, 16,
  // 32 and 48). "B" has value 1, so it always differs from the real one and always has an unused
  // bit set.
  sigLeftoverBits.back() = 'B';

  struct Case {
    const char* name;
    std::string token;
    const char* code;
  } cases[] = {
      {"empty", "", "malformed"},
      {"three parts", good.substr(0, d3), "malformed"},
      {"fifth part", good + ".x", "malformed"},
      {"fifth empty part", good + ".", "malformed"},
      {"wrong tag", "yvoc2" + good.substr(5), "malformed"},
      {"upper-case tag", "YVOC1" + good.substr(5), "malformed"},
      {"empty key id", "yvoc1." + good.substr(d2), "malformed"},
      {"upper-case key id", "yvoc1.K1" + good.substr(d2), "malformed"},
      {"key id starting with a dash", "yvoc1.-k1" + good.substr(d2), "malformed"},
      {"key id of 33 characters", "yvoc1." + std::string(33, 'k') + good.substr(d2), "malformed"},
      {"untrusted key id", "yvoc1.k2" + good.substr(d2), "unknown_kid"},
      {"padded signature", good + "==", "malformed"},
      {"signature with a bad character", good.substr(0, d3 + 1) + "+" + sigPart.substr(1), "malformed"},
      {"signature with leftover bits", good.substr(0, d3 + 1) + sigLeftoverBits, "malformed"},
      {"signature of 63 bytes", good.substr(0, d3 + 1) + Base64Url(sig63), "malformed"},
      {"empty signature", good.substr(0, d3 + 1), "malformed"},
      {"signed padded payload", signedWith("k1", payloadPart + "=="), "malformed"},
      {"signed payload with a bad character", signedWith("k1", "*" + payloadPart), "malformed"},
      {"signed empty payload", signedWith("k1", ""), "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(c.token), c.code);
  }
}

TEST_F(VerifyTest, KeyOfWrongLengthIsNotTrusted) {
  // The token is still signed with the full key; only the map entry is cut to 31 bytes. Such an
  // entry counts as if the key id were absent, so no signature check is attempted with it.
  keys_["k1"].pop_back();
  EXPECT_EQ(Code(Token(AgentClaims(kNow, agent_.Public))), "unknown_kid");
}

TEST_F(VerifyTest, RefusesSignaturesThatDoNotHold) {
  const std::string good = Token(AgentClaims(kNow, agent_.Public));
  // The tag and its dot fill positions 0 to 5, so a search from 6 finds the dot after the key id.
  const size_t d2 = good.find('.', 6), d3 = good.rfind('.');

  // Any single changed payload character, even one that keeps the payload
  // decodable, is caught by the signature before the payload is read.
  std::string changed = good;
  // The midpoint between the two dots lies inside the payload part. Both replacement letters
  // belong to the base64url alphabet, so the token keeps a valid shape and gets past the
  // "malformed" checks.
  char& ch = changed[(d2 + d3) / 2];
  ch = ch == 'A' ? 'B' : 'A';
  EXPECT_EQ(Code(changed), "bad_signature");

  // The same kid trusted with another key.
  SigningKey other = SigningKey::Generate("k1");
  keys_["k1"] = other.Public;
  EXPECT_EQ(Code(good), "bad_signature");

  // A signature moved to another trusted kid does not cover the new kid.
  keys_["k1"] = signer_.Public;
  // Both ids map to the same public key, so the key itself would fit. The signature fails because
  // the key id is part of the signed text.
  keys_["k2"] = signer_.Public;
  EXPECT_EQ(Code("yvoc1.k2" + good.substr(d2)), "bad_signature");
}

TEST_F(VerifyTest, PayloadMustBeOneObjectInUtf8) {
  const std::string claims = Encode(AgentClaims(kNow, agent_.Public));
  std::string withBadName = claims;
  // The byte 0xFF cannot occur in UTF-8. It is put into the finished text, after serialization, so
  // the signed payload carries exactly this byte.
  withBadName.replace(withBadName.find("Alex"), 4, "Al\xff");
  std::string withBadIgnored = claims;
  // Position 1 is just after the opening brace, so the text stays one object with an extra first
  // member. Encoding is therefore checked over the whole payload and not just in the claims that
  // are read.
  withBadIgnored.insert(1, "\"x\":\"\xc0\xaf\",");  // an overlong "/"
  std::string withSurrogateBytes = claims;
  // These bytes would decode to U+D800, a surrogate, which UTF-8 does not allow.
  withSurrogateBytes.insert(1, "\"x\":\"\xed\xa0\x80\",");

  // JSON counts just space, tab, line feed and carriage return as white space, which is why a
  // vertical tab or form feed is refused where those four pass. The NUL cases build a
  // one-character string, since a plain literal would end at its NUL.
  struct Case {
    const char* name;
    std::string payload;
    const char* code;
  } cases[] = {
      {"JSON white space around", " \t\r\n" + claims + "\n\r\t ", "ok"},
      {"not JSON", "hello", "bad_payload"},
      {"empty", "", "malformed"},  // an empty payload part does not decode
      {"null", "null", "bad_payload"},
      {"array", "[" + claims + "]", "bad_payload"},
      {"number", "1", "bad_payload"},
      {"string", "\"x\"", "bad_payload"},
      {"two objects", claims + claims, "bad_payload"},
      {"trailing text", claims + " x", "bad_payload"},
      {"trailing NUL", claims + std::string(1, '\0'), "bad_payload"},
      {"NUL then text", claims + std::string(1, '\0') + "garbage", "bad_payload"},
      {"trailing vertical tab", claims + "\v", "bad_payload"},
      {"leading form feed", "\f" + claims, "bad_payload"},
      {"leading byte-order mark", "\xef\xbb\xbf" + claims, "bad_payload"},
      {"unterminated", claims.substr(0, claims.size() - 1), "bad_payload"},
      {"invalid UTF-8 in a claim", withBadName, "bad_payload"},
      {"overlong UTF-8 in an ignored member", withBadIgnored, "bad_payload"},
      {"encoded surrogate in an ignored member", withSurrogateBytes, "bad_payload"},
      {"invalid UTF-8 after the object", claims + "\xff", "bad_payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is signed as it stands, so the signature holds and the verdict comes from
    // decoding or parsing.
    EXPECT_EQ(Code(MintRaw(signer_, c.payload)), c.code);
  }
}

TEST_F(VerifyTest, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* escaped;
    const char* name;
  } cases[] = {
      {"Al\\ud800x", "Al\uFFFDx"},
      {"Al\\udc00x", "Al\uFFFDx"},
      {"Al\\udc00\\udc00x", "Al\uFFFD\uFFFDx"},
      {"Al\\ud800\\u0041", "Al\uFFFDA"},
      {"Al\\ud83d\\ud83d\\ude00", "Al\uFFFD\U0001F600"},
      {"Al\\\\ud800", "Al\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // Raw text is needed because a backslash in a normal JSON string would itself be escaped on
    // output, and the parser would then see no surrogate escape.
    auto claims =
        Verify(Token([&](Json& j) { j["tech"]["name"] = Raw(std::string("\"") + c.escaped + "\""); }), opts_);
    ASSERT_TRUE(claims) << claims.error().Text();
    EXPECT_EQ(claims->Tech.Name, c.name);
  }
}

struct ClaimCase {
  const char* name;
  std::function<void(Json&)> edit;
  const char* code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClaimCase. With it a failure shows the case name instead of a dump of the object's bytes.
void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class ClaimTest : public VerifyTest, public ::testing::WithParamInterface<ClaimCase> {};

// One body serves all the claim tables below. Each edit is applied to fresh valid claims, so cases
// do not depend on each other or on their order.
TEST_P(ClaimTest, Outcome) { EXPECT_EQ(Code(Token(GetParam().edit)), GetParam().code); }

// The closure copies the value but keeps the key as a pointer, which therefore has to outlive the
// test run. String literals do.
auto Set(const char* key, Json v) {
  return [key, v](Json& c) { c[key] = v; };
}
auto Drop(const char* key) {
  return [key](Json& c) { c.erase(key); };
}
// Changes one member of a nested object and leaves the others in place, whereas Set on the outer
// key would replace the whole object.
auto SetIn(const char* obj, const char* key, Json v) {
  return [obj, key, v](Json& c) { c[obj][key] = v; };
}
// iat, nbf and exp as offsets from now.
auto Times(int64_t iat, int64_t nbf, int64_t exp) {
  return [=](Json& c) {
    c["iat"] = kNow + iat;
    c["nbf"] = kNow + nbf;
    c["exp"] = kNow + exp;
  };
}

// Lengths in UTF-16 units: "é" is one unit in two bytes, U+1F600 two units in
// four bytes.
const std::string kE = "\u00e9";
const std::string kSmile = "\U0001F600";
// The string constructor that takes a count repeats a single byte, so characters of several bytes
// need this loop.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The version has to be written as the integer 1. 1.0 and 1e0 have the same numeric value and are
// still refused, so the check looks at how the number is written and not just at what it equals.
INSTANTIATE_TEST_SUITE_P(Version, ClaimTest,
                         ::testing::Values(ClaimCase{"missing", Drop("v"), "bad_version"},
                                           ClaimCase{"float 1.0", Set("v", Raw("1.0")), "bad_version"},
                                           ClaimCase{"exponent 1e0", Set("v", Raw("1e0")), "bad_version"},
                                           ClaimCase{"text", Set("v", "1"), "bad_version"},
                                           ClaimCase{"two", Set("v", 2), "bad_version"},
                                           ClaimCase{"minus one", Set("v", -1), "bad_version"},
                                           ClaimCase{"true", Set("v", true), "bad_version"},
                                           // Earlier checks win over later ones.
                                           ClaimCase{"bad version and audience",
                                                     [](Json& c) {
                                                       c["v"] = 2;
                                                       c["aud"] = "x";
                                                     },
                                                     "bad_version"}));

// Shape and match have separate codes: an audience outside the known names is "bad_audience",
// while a known one that differs from the options is "wrong_audience". Tenants work alike, with
// "bad_tid" and "wrong_tenant", and compare case-sensitively. The jti with a space has 17
// characters, within the 16 to 64 range, so the space alone is at fault.
INSTANTIATE_TEST_SUITE_P(
    AudienceAndIds, ClaimTest,
    ::testing::Values(ClaimCase{"aud missing", Drop("aud"), "bad_audience"},
                      ClaimCase{"aud not text", Set("aud", 42), "bad_audience"},
                      ClaimCase{"aud unknown", Set("aud", "agents"), "bad_audience"},
                      ClaimCase{"aud other known", Set("aud", "console"), "wrong_audience"},
                      ClaimCase{"typ missing", Drop("typ"), "bad_type"},
                      ClaimCase{"typ of other audience", Set("typ", "console-grant"), "bad_type"},
                      ClaimCase{"sid missing", Drop("sid"), "bad_sid"},
                      ClaimCase{"sid empty", Set("sid", ""), "bad_sid"},
                      ClaimCase{"sid 64", Set("sid", std::string(64, 's')), "ok"},
                      ClaimCase{"sid 65", Set("sid", std::string(65, 's')), "bad_sid"},
                      ClaimCase{"sid with a dot", Set("sid", "a.b"), "bad_sid"},
                      ClaimCase{"sid number", Set("sid", 7), "bad_sid"},
                      ClaimCase{"tid missing", Drop("tid"), "bad_tid"},
                      ClaimCase{"tid with a slash", Set("tid", "y/o"), "bad_tid"},
                      ClaimCase{"tid of another tenant", Set("tid", "acme"), "wrong_tenant"},
                      ClaimCase{"tid differing in case", Set("tid", "YVO"), "wrong_tenant"},
                      ClaimCase{"jti missing", Drop("jti"), "bad_jti"},
                      ClaimCase{"jti 15", Set("jti", std::string(15, 'j')), "bad_jti"},
                      ClaimCase{"jti 16", Set("jti", std::string(16, 'j')), "ok"},
                      ClaimCase{"jti 64", Set("jti", std::string(64, 'j')), "ok"},
                      ClaimCase{"jti 65", Set("jti", std::string(65, 'j')), "bad_jti"},
                      ClaimCase{"jti with a space", Set("jti", "0123456789 abcdef"), "bad_jti"}));

// Times must be plain positive integers with iat <= nbf < exp. The lifetime runs from iat: offsets
// -500 and 401 make 901 seconds, one too many, though nbf to exp is just 411. Skew is not
// symmetric at the edge: exp at -30 plus 30 equals now and is already expired, while nbf at 30
// minus 30 equals now and is accepted. 18446744073709551616 is 2^64, one past the largest unsigned
// 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Times, ClaimTest,
    ::testing::Values(
        ClaimCase{"iat missing", Drop("iat"), "bad_time"}, ClaimCase{"nbf missing", Drop("nbf"), "bad_time"},
        ClaimCase{"exp missing", Drop("exp"), "bad_time"}, ClaimCase{"zero", Set("iat", 0), "bad_time"},
        ClaimCase{"minus zero", Set("iat", Raw("-0")), "bad_time"},
        ClaimCase{"negative", Set("iat", -5), "bad_time"},
        ClaimCase{"exponent", Set("iat", Raw("1e3")), "bad_time"},
        ClaimCase{"fraction", Set("iat", Raw("1699999990.0")), "bad_time"},
        ClaimCase{"text", Set("exp", std::to_string(kNow + 600)), "bad_time"},
        ClaimCase{"2^53", Set("exp", kMaxTime + 1), "bad_time"},
        ClaimCase{"beyond 64 bits", Set("exp", Raw("123456789012345678901234567890")), "bad_time"},
        ClaimCase{"beyond 64 bits by one", Set("exp", Raw("18446744073709551616")), "bad_time"},
        ClaimCase{"iat equals nbf", Times(-10, -10, 600), "ok"},
        ClaimCase{"iat after nbf", Times(-5, -10, 600), "bad_time"},
        ClaimCase{"nbf equals exp", Times(-10, 100, 100), "bad_time"},
        ClaimCase{"lifetime 900", Times(-100, -100, 800), "ok"},
        ClaimCase{"lifetime 901", Times(-100, -100, 801), "lifetime_too_long"},
        ClaimCase{"lifetime measured from iat", Times(-500, -10, 401), "lifetime_too_long"},
        // Validity window with 30 s of skew on each side.
        ClaimCase{"exp 29 s ago", Times(-600, -600, -29), "ok"},
        ClaimCase{"exp 30 s ago", Times(-600, -600, -30), "expired"},
        ClaimCase{"nbf 30 s ahead", Times(30, 30, 600), "ok"},
        ClaimCase{"nbf 31 s ahead", Times(31, 31, 600), "not_yet_valid"},
        ClaimCase{"expired wins over bad perms",
                  [](Json& c) {
                    // Times returns an edit function, which is called at once on these claims so
                    // that a second fault can be added.
                    Times(-600, -600, -30)(c);
                    c["perms"] = Json::array();
                  },
                  "expired"}));

// "view" is required but may stand at any position, as the case with all eight shows by putting it
// last. Names are case-sensitive and may not repeat. The ninth entry has to repeat a name, because
// just eight are known.
INSTANTIATE_TEST_SUITE_P(
    Perms, ClaimTest,
    ::testing::Values(ClaimCase{"missing", Drop("perms"), "bad_perms"},
                      ClaimCase{"empty", Set("perms", Json::array()), "bad_perms"},
                      ClaimCase{"not an array", Set("perms", "view"), "bad_perms"},
                      ClaimCase{"view only", Set("perms", {"view"}), "ok"},
                      ClaimCase{"repeated", Set("perms", {"view", "view"}), "bad_perms"},
                      ClaimCase{"without view", Set("perms", {"control"}), "bad_perms"},
                      ClaimCase{"unknown", Set("perms", {"view", "admin"}), "bad_perms"},
                      ClaimCase{"differing in case", Set("perms", {"view", "Chat"}), "bad_perms"},
                      ClaimCase{"non-text entry", Set("perms", {"view", 1}), "bad_perms"},
                      ClaimCase{"null entry", Set("perms", {"view", nullptr}), "bad_perms"},
                      ClaimCase{"all eight",
                                Set("perms", {"record", "elevate", "terminal", "files", "chat", "clipboard",
                                              "control", "view"}),
                                "ok"},
                      ClaimCase{"a ninth entry",
                                Set("perms", {"view", "control", "clipboard", "chat", "files", "terminal",
                                              "elevate", "record", "view"}),
                                "bad_perms"}));

// The limit of 80 counts UTF-16 units, not bytes: 80 two-byte characters fit, and 78 letters plus
// one astral character make 78 + 2 = 80, while 79 + 2 = 81 is refused. A no-break space may stand
// inside the name but not at an edge. Direction controls are refused, yet the zero width joiner
// passes. The DEL literal is split because the "D" after \x7f would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Tech, ClaimTest,
    ::testing::Values(
        ClaimCase{"missing", Drop("tech"), "bad_tech"}, ClaimCase{"null", Set("tech", nullptr), "bad_tech"},
        ClaimCase{"text instead of object", Set("tech", "Alex"), "bad_tech"},
        ClaimCase{"no name", Set("tech", Json::object()), "bad_tech"},
        ClaimCase{"name not text", SetIn("tech", "name", 5), "bad_tech"},
        ClaimCase{"empty name", SetIn("tech", "name", ""), "bad_tech"},
        ClaimCase{"80 units", SetIn("tech", "name", std::string(80, 'a')), "ok"},
        ClaimCase{"81 units", SetIn("tech", "name", std::string(81, 'a')), "bad_tech"},
        ClaimCase{"80 two-byte characters", SetIn("tech", "name", Repeat(kE, 80)), "ok"},
        ClaimCase{"78 units and an astral character", SetIn("tech", "name", std::string(78, 'a') + kSmile),
                  "ok"},
        ClaimCase{"79 units and an astral character", SetIn("tech", "name", std::string(79, 'a') + kSmile),
                  "bad_tech"},
        ClaimCase{"40 astral characters", SetIn("tech", "name", Repeat(kSmile, 40)), "ok"},
        ClaimCase{"41 astral characters", SetIn("tech", "name", Repeat(kSmile, 41)), "bad_tech"},
        ClaimCase{"leading space", SetIn("tech", "name", " Alex"), "bad_tech"},
        ClaimCase{"trailing space", SetIn("tech", "name", "Alex "), "bad_tech"},
        ClaimCase{"trailing no-break space", SetIn("tech", "name", "Alex\u00a0"), "bad_tech"},
        ClaimCase{"leading ideographic space", SetIn("tech", "name", "\u3000Alex"), "bad_tech"},
        ClaimCase{"trailing thin space", SetIn("tech", "name", "Alex\u2009"), "bad_tech"},
        ClaimCase{"inner no-break space", SetIn("tech", "name", "Alex\u00a0Doe"), "ok"},
        ClaimCase{"line feed", SetIn("tech", "name", "Alex\nDoe"), "bad_tech"},
        ClaimCase{"tab", SetIn("tech", "name", "Alex\tDoe"), "bad_tech"},
        ClaimCase{"NUL", SetIn("tech", "name", Raw("\"Alex\\u0000Doe\"")), "bad_tech"},
        ClaimCase{"DEL",
                  SetIn("tech", "name",
                        "Alex\x7f"
                        "Doe"),
                  "bad_tech"},
        ClaimCase{"C1 control", SetIn("tech", "name", "Alex\u0085Doe"), "bad_tech"},
        ClaimCase{"last C1 control", SetIn("tech", "name", "Alex\u009fDoe"), "bad_tech"},
        ClaimCase{"first after C1", SetIn("tech", "name", "Alex\u00a1Doe"), "ok"},
        ClaimCase{"right-to-left override", SetIn("tech", "name", "Alex\u202eeoD"), "bad_tech"},
        ClaimCase{"left-to-right embedding", SetIn("tech", "name", "Alex\u202aDoe"), "bad_tech"},
        ClaimCase{"right-to-left mark", SetIn("tech", "name", "Alex\u200fDoe"), "bad_tech"},
        ClaimCase{"left-to-right mark", SetIn("tech", "name", "Alex\u200eDoe"), "bad_tech"},
        ClaimCase{"zero width joiner", SetIn("tech", "name", "Alex\u200dDoe"), "ok"},
        ClaimCase{"isolate", SetIn("tech", "name", "Alex\u2066Doe"), "bad_tech"},
        ClaimCase{"pop isolate", SetIn("tech", "name", "Alex\u2069Doe"), "bad_tech"},
        ClaimCase{"line separator", SetIn("tech", "name", "Alex\u2028Doe"), "bad_tech"},
        ClaimCase{"paragraph separator", SetIn("tech", "name", "Alex\u2029Doe"), "bad_tech"},
        ClaimCase{"byte-order mark", SetIn("tech", "name", "\ufeffAlex"), "bad_tech"}));

// A null job counts as no job, but a null rec is an error, so the two optional members differ. The
// reference may have 32 UTF-16 units: 16 astral characters fill it exactly, and 31 letters plus
// one make 33.
INSTANTIATE_TEST_SUITE_P(
    JobAndRec, ClaimTest,
    ::testing::Values(ClaimCase{"job null", Set("job", nullptr), "ok"},
                      ClaimCase{"job text", Set("job", "JOB-1"), "bad_job"},
                      ClaimCase{"job without ref", Set("job", Json::object()), "bad_job"},
                      ClaimCase{"job ref null", Set("job", {{"ref", nullptr}}), "bad_job"},
                      ClaimCase{"job ref empty", Set("job", {{"ref", ""}}), "bad_job"},
                      ClaimCase{"job ref 32 units", Set("job", {{"ref", Repeat(kSmile, 16)}}), "ok"},
                      ClaimCase{"job ref 33 units", Set("job", {{"ref", std::string(31, 'r') + kSmile}}),
                                "bad_job"},
                      ClaimCase{"job ref with trailing space", Set("job", {{"ref", "J1 "}}), "bad_job"},
                      ClaimCase{"job ref with override", Set("job", {{"ref", "J\u202e1"}}), "bad_job"},
                      ClaimCase{"rec false", Set("rec", false), "ok"},
                      ClaimCase{"rec null", Set("rec", nullptr), "bad_rec"},
                      ClaimCase{"rec text", Set("rec", "true"), "bad_rec"},
                      ClaimCase{"rec number", Set("rec", 1), "bad_rec"},
                      ClaimCase{"bad tech before bad job",
                                [](Json& c) {
                                  // Both members are faulty, so the code that comes back shows
                                  // that the technician is checked before the job.
                                  c["tech"]["name"] = "";
                                  c["job"] = 1;
                                },
                                "bad_tech"},
                      ClaimCase{"bad rec before bad cnf",
                                [](Json& c) {
                                  // The number 0 is not taken as false. The missing key binding
                                  // would be refused as well, but rec is checked first.
                                  c["rec"] = 0;
                                  c.erase("cnf");
                                },
                                "bad_rec"}));

// A 32-byte key takes 43 characters, or 258 bits, which leaves 2 unused bits in the last one; "B"
// sets one of them. The case with plus signs also has 43 characters, so its alphabet is the sole
// fault. A well-formed key that is not the agent's own gets "cnf_mismatch", which separates a
// broken claim from a grant meant for another agent.
INSTANTIATE_TEST_SUITE_P(
    Cnf, ClaimTest,
    ::testing::Values(
        ClaimCase{"missing", Drop("cnf"), "bad_cnf"}, ClaimCase{"null", Set("cnf", nullptr), "bad_cnf"},
        ClaimCase{"text", Set("cnf", "key"), "bad_cnf"},
        ClaimCase{"no k", Set("cnf", Json::object()), "bad_cnf"},
        ClaimCase{"k number", SetIn("cnf", "k", 1), "bad_cnf"},
        ClaimCase{"k empty", SetIn("cnf", "k", ""), "bad_cnf"},
        ClaimCase{"k 42 characters", SetIn("cnf", "k", std::string(42, 'A')), "bad_cnf"},
        ClaimCase{"k 31 bytes", SetIn("cnf", "k", Base64Url(Bytes(31, 7))), "bad_cnf"},
        ClaimCase{"k 33 bytes", SetIn("cnf", "k", Base64Url(Bytes(33, 7))), "bad_cnf"},
        ClaimCase{"k padded", SetIn("cnf", "k", Base64Url(Bytes(32, 7)) + "="), "bad_cnf"},
        ClaimCase{"k in standard base64", SetIn("cnf", "k", std::string(42, '+') + "A"), "bad_cnf"},
        ClaimCase{"k with leftover bits", SetIn("cnf", "k", std::string(42, 'A') + "B"), "bad_cnf"},
        ClaimCase{"k of another key", SetIn("cnf", "k", Base64Url(Bytes(32, 7))), "cnf_mismatch"}));

TEST_F(VerifyTest, AgentKeyMustMatchWhole) {
  const std::string token = Token(AgentClaims(kNow, agent_.Public));
  // Here the token stays fixed and the agent's own key varies. The longer key would pass a
  // comparison limited to the 32 bytes of the claim, so the lengths must agree too. An own key of
  // the wrong length is a mismatch, whereas an empty one is "misconfigured".
  struct Case {
    const char* name;
    Bytes own;
  } cases[] = {
      {"last byte differs",
       [&] {
         Bytes b = agent_.Public;
         b.back() ^= 1;
         return b;
       }()},
      {"longer, with the key as its prefix",
       [&] {
         Bytes b = agent_.Public;
         b.push_back(0);
         return b;
       }()},
      {"shorter", Bytes(agent_.Public.begin(), agent_.Public.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.OwnKey = c.own;
    EXPECT_EQ(Code(token), "cnf_mismatch");
  }
}

// Stands in for the replay store. It counts lookups as well as storing ids, because a lookup that
// should not have happened leaves no trace in the set.
class FakeSeen : public Seen {
 public:
  bool Has(const std::string& jti) override {
    ++hasCalls;
    return ids.contains(jti);
  }
  void Add(const std::string& jti) override { ids.insert(jti); }
  std::set<std::string> ids;
  int hasCalls = 0;
};

TEST_F(VerifyTest, SeenIsConsultedOnlyAfterEveryOtherCheck) {
  FakeSeen seen;
  opts_.Seen = &seen;
  const std::string token = Token(AgentClaims(kNow, agent_.Public));

  // The first pass stores the id as a side effect of succeeding, so the second call with the same
  // token finds it.
  EXPECT_EQ(Code(token), "ok");
  EXPECT_THAT(seen.ids, ElementsAre("jti-0123456789abcdef"));
  EXPECT_EQ(Code(token), "replayed");

  // A failing grant is refused for its own fault even when its id was seen,
  // and a new id is not remembered unless the grant passes.
  seen.hasCalls = 0;
  // The key comparison comes late in the order of checks, after the other claims. Zero lookups
  // after failing there shows that the store is asked later still.
  opts_.OwnKey = SigningKey::Generate("other").Public;
  EXPECT_EQ(Code(token), "cnf_mismatch");
  EXPECT_EQ(Code(Token([](Json& c) { c["jti"] = "another-grant-id-1"; })), "cnf_mismatch");
  EXPECT_EQ(seen.hasCalls, 0);
  EXPECT_THAT(seen.ids, ElementsAre("jti-0123456789abcdef"));
}

TEST_F(VerifyTest, TimesUpToTwoToThe53MinusOneAreAccepted) {
  // All three times are replaced, so the claims built around kNow do not matter. The lifetime is
  // exactly 900 seconds, the longest allowed, and the clock is 100 seconds before exp, so the size
  // of the numbers is all that is being tested.
  opts_.Now = kMaxTime - 100;
  Json c = AgentClaims(kNow, agent_.Public);
  c["iat"] = kMaxTime - 900;
  c["nbf"] = kMaxTime - 900;
  c["exp"] = kMaxTime;
  auto claims = Verify(Token(c), opts_);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->Exp, kMaxTime);

  // A clock near the end of int64 must not overflow the skew arithmetic.
  opts_.Now = INT64_MAX;
  // Adding 30 seconds to this clock would overflow a signed integer, which is undefined behavior
  // in C++. Adding them to exp stays far within range.
  EXPECT_EQ(Code(Token(c)), "expired");
}

// Damaged tokens and damaged (but signed) payloads must always end in a
// refusal code, never a crash; run under the sanitizers this is a small fuzz.
TEST_F(VerifyTest, RandomDamageEndsInAKnownOutcome) {
  // "ok" belongs here because damage can be harmless, for example when a character is replaced by
  // itself. An untyped error is not in the set and fails the test.
  const std::set<std::string> known = {
      "ok",          "misconfigured",     "malformed",     "unknown_kid",  "bad_signature",
      "bad_payload", "replayed",          "bad_version",   "bad_audience", "wrong_audience",
      "bad_type",    "bad_sid",           "bad_tid",       "wrong_tenant", "bad_jti",
      "bad_time",    "lifetime_too_long", "not_yet_valid", "expired",      "bad_perms",
      "bad_tech",    "bad_job",           "bad_rec",       "bad_cnf",      "cnf_mismatch"};
  // The seed is fixed and the standard defines the output of this generator, so every run draws
  // the same numbers.
  std::mt19937 rng(12345);
  const std::string token = Token([](Json& c) { c["job"] = {{"ref", "J-1"}}; });
  const std::string payload = Encode(AgentClaims(kNow, agent_.Public));
  // The s suffix keeps the full length; as a plain literal the text would end at the NUL in its
  // middle. The characters favor JSON punctuation, number parts, escapes and broken UTF-8, which
  // reach more parser branches than random bytes would.
  const std::string alphabet = "{}[]\":,.-+0123456789eE \\u\xc3\xa9\xff\x00nulltrue"s;
  auto damage = [&](std::string s) {
    int edits = 1 + rng() % 4;
    // Erasing can empty the string, and the modulo by its size would then divide by zero, so the
    // loop stops there.
    for (int i = 0; i < edits && !s.empty(); ++i) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          // The count may run past the end, because erase cuts it to what is left. The position is
          // below the size, so it is valid.
          s.erase(at, 1 + rng() % 8);
          break;
        default:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
      }
    }
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    // Odd rounds damage a finished token, which tests splitting, decoding and the signature. Even
    // rounds damage the payload and sign the result, so the damage gets past the signature to the
    // parser and the claim checks.
    std::string t = i % 2 ? damage(token) : MintRaw(signer_, damage(payload));
    std::string outcome = Code(t);
    ASSERT_TRUE(known.contains(outcome)) << outcome << " for " << t;
  }
}

}  // namespace
}  // namespace yvo::grant
