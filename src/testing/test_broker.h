// An in-process broker for tests: a WebSocket server on 127.0.0.1 that
// accepts the agent, reads its hello and join, signs grants with its own key
// and lets the test script the rest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "grant/grant.h"
#include "testing/grant_mint.h"
#include "testing/ws_server.h"

namespace yvo::testing {

class AgentLink {
 public:
  AgentLink(std::unique_ptr<WsServerConn> conn, const SigningKey& key);

  // The next message from the agent; empty when none came in time or the
  // connection ended.
  std::optional<Json> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skips other messages until one of type `t` arrives.
  std::optional<Json> ReadType(const std::string& t, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Send(const Json& m);

  // "join.ok" with a valid grant bound to the agent's key; `edit` may change
  // the claims first. `now` is the broker's clock ("now" member, 0: left out).
  void SendJoinOk(const std::function<void(Json&)>& edit = {}, int64_t now = 0);
  // The grant claims SendJoinOk sent last.
  const Json& Claims() const { return claims_; }

  // Whether `consent` carries a valid signature by the agent's key over the
  // claims sent last.
  bool ConsentSignatureValid(const Json& consent) const;

  const Json& Hello() const { return hello_; }
  const Json& Join() const { return join_; }
  const Bytes& AgentKey() const { return agentKey_; }
  WsServerConn& Conn() { return *conn_; }

 private:
  friend class TestBroker;
  std::unique_ptr<WsServerConn> conn_;
  const SigningKey& key_;
  Json hello_, join_, claims_;
  Bytes agentKey_;
};

class TestBroker {
 public:
  explicit TestBroker(WsServerOptions opts = {});

  std::string Url() const { return server_->Url(); }
  const SigningKey& Key() const { return key_; }
  // Trusted keys that accept this broker's grants.
  grant::Keys TrustedKeys() const;
  WsServer& Server() { return *server_; }

  // Accepts the agent and reads its hello and join; empty when none came.
  std::unique_ptr<AgentLink> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  SigningKey key_;
  std::unique_ptr<WsServer> server_;
};

// The local clock in Unix seconds.
int64_t UnixNow();

}  // namespace yvo::testing
