/*
 * Plays the broker's side of a session: TestBroker accepts a connection and reads the agent's
 * first two messages, and the AgentLink it returns exchanges JSON messages and keeps the claims
 * last granted, against which consent signatures are checked. A link refers to the broker's key,
 * so the broker must outlive its links.
 */
#include "testing/test_broker.h"


#include "base/crypto.h"

namespace yvo::testing {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AgentLink::AgentLink(std::unique_ptr<WsServerConn> conn, const SigningKey& key)
    : conn_(std::move(conn)), key_(key) {}

std::optional<Json> AgentLink::Read(std::chrono::milliseconds timeout) {
  auto text = conn_->ReadText(timeout);
  if (!text) return std::nullopt;
  return ParseObject(*text);
}

std::optional<Json> AgentLink::ReadType(const std::string& t, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole search, so skipped messages do not extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Read(left);
    if (!m) return std::nullopt;
    if ((*m)["t"] == t) return m;
  }
}

void AgentLink::Send(const Json& m) { conn_->SendText(Encode(m)); }

void AgentLink::SendJoinOk(const std::function<void(Json&)>& edit, int64_t now) {
  claims_ = AgentClaims(now > 0 ? now : UnixNow(), agentKey_);
  // The edit comes before minting, so changed claims still get a valid signature, and claims_
  // holds what was really sent.
  if (edit) edit(claims_);
  Json m = {{"t", "join.ok"}, {"grant", Mint(key_, claims_)}};
  if (now > 0) m["now"] = now;
  Send(m);
}

bool AgentLink::ConsentSignatureValid(const Json& consent) const {
  std::string perms;
  if (consent.contains("perms")) {
    for (const auto& p : consent["perms"]) perms += (perms.empty() ? "" : ",") + p.get<std::string>();
  }
  // The agent must have signed these same lines: a fixed first line, sid, jti, decision, the
  // permissions joined as in "view,chat", and the time. Without "perms" that line is empty but
  // still there.
  std::string text = "yvoc1-consent\n" + claims_["sid"].get<std::string>() + "\n" +
                     claims_["jti"].get<std::string>() + "\n" + consent["decision"].get<std::string>() + "\n" +
                     perms + "\n" + std::to_string(consent["ts"].get<int64_t>());
  auto sig = DecodeBase64Url(consent["sig"].get<std::string>());
  return sig && crypto::VerifyEd25519(agentKey_, text, *sig);
}

TestBroker::TestBroker(WsServerOptions opts)
    : key_(SigningKey::Generate("broker-1")), server_(WsServer::Start(std::move(opts))) {}

grant::Keys TestBroker::TrustedKeys() const { return {{key_.Kid, key_.Public}}; }

std::unique_ptr<AgentLink> TestBroker::Accept(std::chrono::milliseconds timeout) {
  auto conn = server_->Accept(timeout);
  if (!conn) return nullptr;
  auto link = std::make_unique<AgentLink>(std::move(conn), key_);
  // The caller's timeout covers only the wait for a connection; each of these reads has its own
  // default limit.
  auto hello = link->Read();
  auto join = link->Read();
  if (!hello || !join) return nullptr;
  link->hello_ = *hello;
  link->join_ = *join;
  if (auto key = DecodeBase64Url(hello->value("key", ""))) link->agentKey_ = *key;
  return link;
}

}  // namespace yvo::testing
