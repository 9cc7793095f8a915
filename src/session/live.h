// The live session loop: its state and the pieces it is made of. Private to
// the session package; stream.cpp holds the loop and its table, transport.cpp
// the transport's start and stop, customer.cpp the customer's actions,
// deps.cpp what the control handler is given.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/runner.h"

namespace yvo::session {

// Relays one transport's local candidates to the broker, never before that
// transport's offer and always in the order the transport reported them.
class candidateRelay {
 public:
  explicit candidateRelay(runner& r) : r_(r) {}
  // The transport's callback: any thread, never blocks on the broker for
  // long (one write at a time).
  void post(std::optional<Candidate> c);
  // Sends the offer, then everything queued before it.
  Result<> sendOffer(const std::string& sdp);
  // Nothing more is sent after this.
  void stop();

 private:
  void drain(std::unique_lock<std::mutex>& lock);

  runner& r_;
  std::mutex mu_;  // guards offerSent_, draining_, stopped_, queue_
  bool offerSent_ = false;
  bool draining_ = false;  // one thread sends at a time, without holding mu_
  bool stopped_ = false;
  std::deque<std::optional<Candidate>> queue_;
};

// The tasks of one transport: the capture loop and the pump. Destruction
// stops them and waits for them.
struct peerTasks {
  CancelFunc stop;
  std::jthread capture;
  std::jthread pump;
  ~peerTasks() {
    stop();
    if (capture.joinable()) capture.join();
    if (pump.joinable()) pump.join();
  }
};

class liveLoop {
 public:
  liveLoop(runner& r, const Context& ctx, const grant::Claims& claims, Chan<msg> inbox, Chan<Error> readErr);
  // Stops the transport's tasks, clears cur, closes the transport, closes
  // the screen source, closes the control handler, ends open questions.
  ~liveLoop();
  liveLoop(const liveLoop&) = delete;
  liveLoop& operator=(const liveLoop&) = delete;

  Result<> run();

 private:
  using Outcome = std::optional<Result<>>;  // set: the loop ends with it

  // stream.cpp
  Outcome onBroker(std::optional<msg> m);
  void onCandidate(const msg& m);
  void onRecording(bool on);
  void permRequest(const std::string& perm);
  Outcome onPermResult(permResult res);
  void onResumeRequest(resumeReq req);
  void onResumeAnswer(const msg& m);
  Result<> onHandover(const handover& h);
  void onDrop();
  Result<> onReconnectTimeout();
  Result<> onCustomerEnd();
  void connected();

  // transport.cpp
  Result<> startTransport();
  void stopTransport();
  void pump(const Context& ctx, Chan<ChannelMsg> incoming);
  std::shared_ptr<Transport> current();
  int64_t fileRate();

  // customer.cpp
  void onCustomer(const UIEvent& e);
  void setPaused(bool paused);

  // deps.cpp
  control::Deps buildDeps();

  runner& r_;
  Context ctx_;
  const grant::Claims& claims_;
  Chan<msg> inbox_;
  Chan<Error> readErr_;

  std::mutex curMu_;               // guards cur_
  std::shared_ptr<Transport> cur_;  // what data-channel senders use
  std::shared_ptr<Transport> tr_;   // the loop's own transport
  std::shared_ptr<candidateRelay> relay_;
  std::unique_ptr<peerTasks> peer_;
  std::vector<ICEServer> ice_;
  std::optional<Timer> reconnect_;
  std::set<std::string> asking_;
  std::optional<resumeReq> pendingResume_;
  Chan<permResult> permDone_{8};
  std::optional<Chan<UIEvent>> uiEvents_;
  std::unique_ptr<ControlHandler> handler_;
  bool hasFiles_ = false;  // the handler was given a Files

  std::pair<Context, CancelFunc> asks_;  // ends the permission questions
  std::vector<std::jthread> questions_;
  Signal never_;  // stands in for an absent transport or timer
};

}  // namespace yvo::session
