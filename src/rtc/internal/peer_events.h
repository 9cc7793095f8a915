// What webrtcbin's threads report about the console and our channels,
// posted into the transport's queues and signals: local candidates, the end
// of gathering, the end of the connection, the console's messages and the
// opening of "screen". The handlers never block.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "rtc/internal/gst_ref.h"
#include "rtc/internal/incoming.h"
#include "transport/transport.h"

namespace yvo::rtc {

// What the stack's threads share with the transport. Lives as long as any
// signal connection or task still holds it.
class PeerEvents {
 public:
  transport::Inbox in;
  Chan<transport::KeyframeToken> keyReq{1};
  Signal open, done;
  std::atomic<bool> closing{false};  // ends from now on are our own doing
  std::atomic<bool> gathered{false};
  // Work the stack's threads hand to the transport's worker.
  Chan<std::function<void()>> tasks{256};
  // Channels the console opened and we closed, kept (by the worker alone)
  // until the stack is gone: a closed channel's elements may still post
  // about it, and webrtcbin does not keep it alive for them.
  std::vector<Ref<GstWebRTCDataChannel>> refused;

  // Replaces the session's candidate callback; once it returns, the old one
  // is not running and is not called again (its owner may go).
  void SetOnCandidate(transport::Transport::CandidateFn fn);
  // The media sections of our offer, by their index.
  void SetMids(std::vector<std::string> mids);
  std::optional<std::string> MidOf(guint mline);
  // Hands a local candidate (none: gathering is complete) to the session.
  void LocalCandidate(std::optional<transport::Candidate> c);
  // Names our candidates by the section at `mline` from now on, and hands
  // out again, so named, those handed out before: the console's transport
  // is that section's (it rejected the one the stack names them by).
  void NameCandidatesBy(guint mline);

 private:
  void Hand(std::optional<transport::Candidate> c) YVO_EXCLUDES(mu_);

  Mutex mu_;  // guards onCandidate_, candidateCalls_, mids_, handedOut_, nameBy_
  std::condition_variable callDone_;
  transport::Transport::CandidateFn onCandidate_ YVO_GUARDED_BY(mu_);
  int candidateCalls_ YVO_GUARDED_BY(mu_) = 0;  // calls of onCandidate_ under way
  std::vector<std::string> mids_ YVO_GUARDED_BY(mu_);
  std::vector<std::string> handedOut_ YVO_GUARDED_BY(mu_);  // the lines of our candidates so far
  std::optional<guint> nameBy_ YVO_GUARDED_BY(mu_);
};

// Hears `webrtc`'s candidates, gathering and connection state, and the
// channels the console opens.
void WatchIce(GstElement* webrtc, const std::shared_ptr<PeerEvents>& core);
// Hears the console's messages on our channel `ch` and, for "screen", its
// opening.
void WatchChannel(GstWebRTCDataChannel* ch, const std::string& label, const std::shared_ptr<PeerEvents>& core);
// Hears the end of the console's DTLS and SCTP transports, and lets ICE fail
// when the console stops answering.
void WatchPeer(GstElement* webrtc, const std::shared_ptr<PeerEvents>& core);

}  // namespace yvo::rtc
