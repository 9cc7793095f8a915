// The console's RTCP feedback on the video, glued to the stack: keyframe
// requests (PLI, FIR) go to the session, transport-wide reports into the
// congestion controller, NACKs are answered from the send history (the
// decisions are SendSide's). The stack's threads call in through the hooks
// Watch and Attach set; they never block. Thread-safe.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/mutex.h"
#include "rtc/internal/gst_ref.h"
#include "rtc/internal/send_side.h"
#include "transport/transport.h"

namespace yvo::rtc {

class Feedback : public std::enable_shared_from_this<Feedback> {
 public:
  // Keyframe requests go to `keyRequests`; resent packets are pushed on the
  // transport's worker, through `tasks`.
  Feedback(Chan<transport::KeyframeToken> keyRequests, Chan<std::function<void()>> tasks)
      : keyRequests_(std::move(keyRequests)), tasks_(std::move(tasks)) {}

  // Hears the feedback on `webrtc`'s RTP session.
  void Watch(GstElement* webrtc);
  // Resends go into the packet source `src`, whose pad `srcPad` carries the
  // reports the RTP session sends upstream.
  void Attach(GstPad* srcPad, Ref<GstElement> src);
  // No more resends.
  void Detach();

  // Pushes video packet `seq` into `src` and keeps it for resends.
  Result<> Send(GstElement* src, uint16_t seq, Bytes packet);
  // Bits per second for the video (SendSide::VideoTarget).
  int64_t VideoTarget();

 private:
  static void OnRtcp(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer d);
  static GstPadProbeReturn OnUpstream(GstPad*, GstPadProbeInfo* info, gpointer d);
  void Resend(const std::vector<uint16_t>& lost);

  Chan<transport::KeyframeToken> keyRequests_;
  Chan<std::function<void()>> tasks_;

  // The stack's streaming and RTCP threads and the sender all reach side_.
  Mutex mu_;
  SendSide side_ YVO_GUARDED_BY(mu_);
  Ref<GstElement> src_ YVO_GUARDED_BY(mu_);  // where resent packets go
};

// Lets SRTP send a packet again with its own sequence number, as far back as
// the send history keeps (SRTP refuses a resend older than its window).
void AllowResends(GstElement* srtpenc);

}  // namespace yvo::rtc
