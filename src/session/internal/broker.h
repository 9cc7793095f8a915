// The WebSocket to the broker as every phase of a session uses it: whole
// messages, one writer at a time, and the broker's clock. Private to the
// session package.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/json.h"
#include "base/mutex.h"
#include "session/internal/protocol.h"
#include "wsclient/wsclient.h"

namespace yvo::session {

class brokerLink {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  brokerLink(std::unique_ptr<wsclient::Conn> ws, WallClock clock) : ws_(std::move(ws)), clock_(std::move(clock)) {}

  // Encodes `v` and writes it as one message. Any thread.
  Result<> send(const Json& v);
  // Audits one event. Any thread.
  void audit(const std::string& event, const Json& detail = nullptr);
  // The session's Unix time: the local clock plus the broker's offset.
  int64_t now() const { return localNow() + offset_.load(); }
  int64_t localNow() const;
  // Set from "join.ok", before the live phase starts.
  void setOffset(int64_t seconds) { offset_ = seconds; }
  int64_t offset() const { return offset_.load(); }
  wsclient::Conn& conn() { return *ws_; }

 private:
  std::unique_ptr<wsclient::Conn> ws_;
  WallClock clock_;
  Mutex wmu_;  // serialises writes to ws_
  std::atomic<int64_t> offset_{0};
};

// The error the reader handed over when it closed the inbox.
Error readerError(Chan<Error>& readErr);

}  // namespace yvo::session
