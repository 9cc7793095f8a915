// The live phase of a session, from the customer's "allow" to the end: its
// shared parts, the in-session requests and the live loop. Private to the
// session package; live_loop.cpp holds the loop and its table,
// connection.cpp the start and stop of each connection to the console,
// customer.cpp the customer's actions, deps.cpp what the control handler is
// given, requests.cpp the requests.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "control/handler.h"
#include "grant/grant.h"
#include "session/internal/broker.h"
#include "session/config.h"
#include "session/session.h"
#include "session/internal/hooks.h"
#include "session/internal/perms.h"
#include "stream/stream.h"

namespace yvo::session {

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

// What joining hands the live phase: the verified grant and what the
// customer allowed of it.
struct joined {
  grant::Claims claims;
  std::vector<std::string> granted;
};

// The live phase's shared parts, complete when it starts. Any thread may
// read them; only the live loop changes `perms` and `live`. The in-session
// requests run on threads of their own and reach the live loop only through
// its queues.
class liveSession {
 public:
  liveSession(const Config& c, const hooks& h, brokerLink& b, joined j);

  const Config& cfg;
  const hooks& hk;
  brokerLink& broker;
  const grant::Claims claims;
  const std::string techName;
  PermRecord perms;
  stream::State live;
  Gate sharing;  // shut while paused, opened with live's pause
  Chan<resumeReq> resumeCh{0};   // taken only while the live loop waits
  Chan<handover> handoverCh{1};

  bool has(const std::string& perm) const { return perms.Has(perm); }
  void status(const std::string& text) const {
    if (cfg.Notify) cfg.Notify->Status(text);
  }
  // What the media path of each transport uses.
  stream::Deps media() const;

  // In-session requests (requests.cpp). askPerm needs a Notify and a
  // permission this build supports.
  void askPerm(const Context& ctx, const std::string& perm, Chan<permResult> results);
  Result<std::string> requestResume(const Context& ctx, const std::string& purpose);
  Result<> Reboot(const Context& ctx, const std::string& mode);
  Result<handover> elevate(const Context& ctx);
};

// Runs the live phase until it ends.
Result<> runLive(const Context& ctx, liveSession& s, Chan<msg> inbox, Chan<Error> readErr);

// Relays one transport's local candidates to the broker, never before that
// transport's offer and always in the order the transport reported them.
class candidateRelay {
 public:
  explicit candidateRelay(brokerLink& b) : broker_(b) {}
  // The transport's callback: any thread, never blocks on the broker for
  // long (one write at a time).
  void post(std::optional<Candidate> c);
  // Sends the offer, then everything queued before it.
  Result<> sendOffer(const std::string& sdp);
  // Nothing more is sent after this.
  void stop();

 private:
  // Lets go of mu_ while it sends; holds it again when it returns.
  void drain() YVO_REQUIRES(mu_);

  brokerLink& broker_;
  Mutex mu_;
  bool offerSent_ YVO_GUARDED_BY(mu_) = false;
  bool draining_ YVO_GUARDED_BY(mu_) = false;  // one thread sends at a time, without holding mu_
  bool stopped_ YVO_GUARDED_BY(mu_) = false;
  std::deque<std::optional<Candidate>> queue_ YVO_GUARDED_BY(mu_);
};

// The tasks of one transport: the media path and the pump. Destruction
// stops them and waits for them.
struct peerTasks {
  CancelFunc stop;
  std::jthread media;
  std::jthread pump;
  ~peerTasks() {
    stop();
    if (media.joinable()) media.join();
    if (pump.joinable()) pump.join();
  }
};

class liveLoop {
 public:
  liveLoop(liveSession& s, const Context& ctx, Chan<msg> inbox, Chan<Error> readErr);
  // Ends the handler's work (the terminal dies first) and releases held
  // input, then stops the transport's tasks, clears cur, closes the
  // transport, closes the screen source, closes the control handler, ends
  // open questions.
  ~liveLoop();
  liveLoop(const liveLoop&) = delete;
  liveLoop& operator=(const liveLoop&) = delete;

  Result<> run();

 private:
  using Outcome = std::optional<Result<>>;  // set: the loop ends with it

  // live_loop.cpp
  Outcome onBroker(std::optional<msg> m);
  void onCandidate(const msg& m);
  void onRecording(bool on);
  void onConsole(const control::SessionEvent& e);
  void permRequest(const std::string& perm);
  void askNext();
  Outcome onPermResult(permResult res);
  void onResumeRequest(resumeReq req);
  void onResumeAnswer(const msg& m);
  Result<> onHandover(const handover& h);
  void onDrop();
  Result<> onReconnectTimeout();
  Result<> onCustomerEnd();
  void connected();
  void endWork();
  void present(bool on);

  // connection.cpp
  Result<> startTransport();
  void stopTransport();
  void pump(const Context& ctx, transport::Inbox incoming);
  void lost(const std::string& label);
  std::shared_ptr<Transport> current();
  int64_t fileRate();

  // customer.cpp
  void onCustomer(const UIEvent& e);
  void setPaused(bool paused);

  // deps.cpp
  control::Deps buildDeps();

  liveSession& s_;
  Context ctx_;
  Chan<msg> inbox_;
  Chan<Error> readErr_;

  Mutex curMu_;
  std::shared_ptr<Transport> cur_ YVO_GUARDED_BY(curMu_);  // what data-channel senders use
  std::shared_ptr<Transport> tr_;   // the loop's own transport
  std::shared_ptr<candidateRelay> relay_;
  std::unique_ptr<peerTasks> peer_;
  std::vector<ICEServer> ice_;
  std::optional<Timer> reconnect_;
  std::optional<std::string> asking_;  // the permission the open question is about
  std::deque<std::string> waiting_;    // asked for while another question is open
  std::optional<resumeReq> pendingResume_;
  Chan<permResult> permDone_{8};
  Chan<control::SessionEvent> console_{16};  // what the handler asks of the session
  std::optional<Chan<UIEvent>> uiEvents_;
  // The handler's work: ends with the session's context, or before anything
  // at the session's end that may hang on the network.
  std::pair<Context, CancelFunc> work_;
  std::unique_ptr<control::Handler> handler_;

  std::pair<Context, CancelFunc> asks_;  // ends the permission question
  std::jthread question_;                // one at a time, joined once it has answered
  Signal never_;  // stands in for an absent transport or timer
};

// The customer-facing descriptions of the held permissions, in name order.
std::vector<std::string> describePerms(const std::vector<std::string>& perms);

}  // namespace yvo::session
