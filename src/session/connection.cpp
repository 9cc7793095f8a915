// Starting and stopping the transport to the technician's console: the
// offer and candidates through the broker, and the transport's tasks.
#include <malloc.h>

#include "session/internal/live.h"

namespace yvo::session {

void candidateRelay::post(std::optional<Candidate> c) {
  MutexLock lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(c));
  if (offerSent_) drain();
}

Result<> candidateRelay::sendOffer(const std::string& sdp) {
  // Until offerSent_ is set every candidate only queues, so the offer goes first.
  if (auto sent = broker_.send(offerMsg(sdp)); !sent) return sent;
  MutexLock lock(mu_);
  offerSent_ = true;
  drain();
  return Ok();
}

void candidateRelay::stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  queue_.clear();
}

void candidateRelay::drain() {
  if (draining_) return;  // the thread already draining sends this one too, in order
  draining_ = true;
  while (!queue_.empty() && !stopped_) {
    auto c = std::move(queue_.front());
    queue_.pop_front();
    mu_.unlock();
    (void)broker_.send(candidateMsg(c));
    mu_.lock();
  }
  draining_ = false;
}

Result<> liveLoop::startTransport() {
  stopTransport();
  s_.live.SetPointerLocal(false);
  if (!s_.cfg.NewTransport) return Fail("this build has no connection to the technician's console");

  tr_ = s_.cfg.NewTransport();
  relay_ = std::make_shared<candidateRelay>(s_.broker);
  auto offer = tr_->Start(ice_, [relay = relay_](std::optional<Candidate> c) { relay->post(std::move(c)); });
  if (!offer) return Fail(offer.error());
  if (!relay_->sendOffer(*offer)) {
    // The broker connection failed or closed under the offer. Its reader
    // says how: a "session.end" still queued, or the connection's error.
    stopTransport();
    return Ok();
  }
  {
    MutexLock lock(curMu_);
    cur_ = tr_;
  }

  auto [peerCtx, stop] = WithCancel(ctx_);
  peer_ = std::make_unique<peerTasks>();
  peer_->stop = stop;
  peer_->media =
      std::jthread([peerCtx, d = s_.media(), tr = tr_] { stream::Run(peerCtx, d, *tr, tr.get()); });
  peer_->pump = std::jthread([this, peerCtx, in = tr_->Incoming()] { pump(peerCtx, in); });
  return Ok();
}

void liveLoop::stopTransport() {
  peer_.reset();  // stops the tasks and waits for them
  // Nothing more comes from this console: what it held down and the file
  // it was sending would otherwise wait for the reconnect, or for ever.
  if (tr_) handler_->TransportStopped();
  {
    MutexLock lock(curMu_);
    cur_.reset();
  }
  if (relay_) relay_->stop();
  relay_.reset();
  if (!tr_) return;
  (void)tr_->Close();
  tr_.reset();
  // The old pipeline's buffers are free now, but glibc keeps their pages
  // resident in its arenas: hand them back, once per transport.
  malloc_trim(0);
}

// The only caller of the handler's Handle: one message at a time, input
// before bulk data, each in its order.
void liveLoop::pump(const Context& ctx, transport::Inbox incoming) {
  for (;;) {
    auto m = incoming.Recv(ctx);
    if (!m || !*m) return;
    if ((*m)->Lost) {
      lost((*m)->Label);
    } else {
      handler_->Handle((*m)->Label, (*m)->Data, (*m)->Text);
    }
  }
}

// A dropped input message may have been a key or button going up: let go
// of everything held rather than leave it pressed on the customer's desktop.
void liveLoop::lost(const std::string& label) {
  if (label == "ctl" || label == "ptr") handler_->ReleaseInput();
  s_.broker.audit("drop", {{"channel", label}});
}

std::shared_ptr<Transport> liveLoop::current() {
  MutexLock lock(curMu_);
  return cur_;
}

int64_t liveLoop::fileRate() {
  auto tr = current();
  int64_t target = tr ? tr->TargetBitrate() : 0;
  if (target <= 0) return 0;
  return std::max<int64_t>(target / 2, 300000);
}

}  // namespace yvo::session
