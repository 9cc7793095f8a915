// The state of one session, shared by joining, the live loop and the
// in-session requests. Private to the session package.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "grant/grant.h"
#include "session/contracts.h"
#include "session/perms.h"
#include "session/protocol.h"
#include "wsclient/wsclient.h"

namespace yvo::session {

// How long the customer has to answer one in-session permission question.
inline constexpr auto permAskTimeout = std::chrono::seconds(120);

struct permResult {
  std::string perm;
  bool allow = false;
};

struct runner {
  std::string techName;
  Config cfg;
  std::unique_ptr<wsclient::Conn> ws;
  PermRecord perms;
  std::mutex wmu;       // serialises writes to the broker
  int64_t offset = 0;   // seconds added to the local clock: the broker's clock

  // Encodes `v` and writes it as one message to the broker.
  Result<> send(const Json& v);
  // The session's Unix time: the local clock plus the offset.
  int64_t now() const;
  int64_t localNow() const;
  bool has(const std::string& perm) const { return perms.Has(perm); }

  // Audits one event to the broker; an empty name sends nothing.
  void audit(const std::string& event, const Json& detail = nullptr);

  // Asks the customer for one more permission and posts the result.
  void askPerm(const Context& ctx, const std::string& perm, Chan<permResult> results);

  // The live session, from the customer's "allow" to the end.
  Result<> stream(const Context& ctx, const grant::Claims& claims, Chan<msg> inbox, Chan<Error> readErr);
};

inline bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The error the reader handed over when it closed the inbox.
Error readerError(Chan<Error>& readErr);

// The customer-facing descriptions of the held permissions, in name order.
std::vector<std::string> describePerms(const std::vector<std::string>& perms);

}  // namespace yvo::session
