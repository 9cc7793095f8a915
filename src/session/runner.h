// The state of one session, shared by joining, the live loop and the
// in-session requests. Private to the session package.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "grant/grant.h"
#include "session/contracts.h"
#include "session/handler.h"
#include "session/live_state.h"
#include "session/perms.h"
#include "session/protocol.h"
#include "wsclient/wsclient.h"

namespace yvo::session {

using namespace std::chrono_literals;

// The session's waits. Tests shorten them; the values are the product's.
struct timings {
  Duration permAsk = 120s;     // the customer's time to answer one permission question
  Duration resumeWait = 20s;   // the broker's time to answer "agent.resume"
  Duration reconnect = 75s;    // the technician's time to come back after a drop
  Duration stillPush = 1s;     // a still screen is pushed this often
  Duration statEvery = 1s;     // statistics period
  Duration topFirst = 250ms;   // first re-send after the last change
  Duration topNext = 100ms;    // the re-sends after that
};

// What Run may be given besides the configuration (tests use both).
struct hooks {
  HandlerFactory newHandler;  // empty: NewControlHandler
  timings times;
  // Told by the send loop, after the last SendVideo of a newly grabbed
  // frame, how long ago its grab began (benchmarks measure the path with it).
  std::function<void(Duration)> frameSent;
};

// A restart or relaunch that takes the session over: "session.end" with
// `reason` is sent, the transport torn down, then `then` gives the result.
struct handover {
  std::string reason;  // "rebooting" or "elevating"
  std::function<Result<>()> then;
};

struct permResult {
  std::string perm;
  bool allow = false;
  std::optional<Error> err;        // why an accepted elevation failed
  std::optional<handover> then;    // an elevation that takes the session over
};

struct resumeReply {
  std::string ticket;
  std::optional<Error> err;
};

struct resumeReq {
  std::string purpose;  // "reboot" or "elevate"
  Chan<resumeReply> reply{1};
};

struct runner {
  std::string techName;
  Config cfg;
  hooks hk;
  std::unique_ptr<wsclient::Conn> ws;
  PermRecord perms;
  Chan<resumeReq> resumeCh{0};   // taken only while the live loop waits
  Chan<handover> handoverCh{1};
  std::mutex wmu;                // serialises writes to the broker
  liveState live;
  int64_t offset = 0;            // seconds added to the local clock: the broker's clock

  // Encodes `v` and writes it as one message to the broker.
  Result<> send(const Json& v);
  // The session's Unix time: the local clock plus the offset.
  int64_t now() const;
  int64_t localNow() const;
  bool has(const std::string& perm) const { return perms.Has(perm); }
  void status(const std::string& text) const {
    if (cfg.Notify) cfg.Notify->Status(text);
  }

  // Audits one event to the broker; an empty name sends nothing.
  void audit(const std::string& event, const Json& detail = nullptr);

  // In-session requests (requests.cpp).
  void askPerm(const Context& ctx, const std::string& perm, Chan<permResult> results);
  Result<std::string> requestResume(const Context& ctx, const std::string& purpose);
  Result<> Reboot(const Context& ctx, const std::string& mode);
  Result<handover> elevate(const Context& ctx);

  // The live session, from the customer's "allow" to the end.
  Result<> stream(const Context& ctx, const grant::Claims& claims, Chan<msg> inbox, Chan<Error> readErr);

  // Draws the pointer into the frames unless the console draws it, and
  // always while recording; only for a source that reports the pointer.
  void pointerInFrame();

  // Runs the grab and send loops for one transport until `ctx` ends.
  void captureLoop(const Context& ctx, const std::shared_ptr<Transport>& tr);
};

// Runs a session with hooks (Run uses the defaults).
Result<> runWith(const Context& ctx, Config cfg, hooks hk);

// Encodes `v` and sends it as text on "ctl"; errors are ignored.
void sendCtl(Transport& tr, const Json& v);

inline bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The error the reader handed over when it closed the inbox.
Error readerError(Chan<Error>& readErr);

// The customer-facing descriptions of the held permissions, in name order.
std::vector<std::string> describePerms(const std::vector<std::string>& perms);

}  // namespace yvo::session
