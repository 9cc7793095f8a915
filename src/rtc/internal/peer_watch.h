// Notices a console that vanished without closing, glued to the stack:
// hears what the console sends (RTCP, SCTP packets) and what of ours asks
// for an answer (video, SCTP data), and ends the connection as a drop once
// Liveness says the console is gone. The stack's threads call in through
// the hooks the Watch functions set; they never block. Thread-safe.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/mutex.h"
#include "rtc/internal/liveness.h"
#include "rtc/internal/peer_events.h"

namespace yvo::rtc {

class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
 public:
  // The console's RTCP on `webrtc`'s RTP session.
  void WatchRtcp(GstElement* webrtc);
  // Our SCTP packets, leaving `sctpenc`.
  void WatchSctpOut(GstElement* sctpenc);
  // The console's SCTP packets, entering `sctpdec`.
  void WatchSctpIn(GstElement* sctpdec);
  // We sent a video packet; any thread.
  void SentVideo();

  // Looks every second until `ctx` ends; once the console has vanished,
  // fires `core`'s done (unless the end is our own) and returns. On the
  // owner's thread.
  void Run(const Context& ctx, PeerEvents& core);

 private:
  static void OnRtcp(GObject*, GstBuffer*, gpointer d);
  static GstPadProbeReturn OnSctp(GstPad*, GstPadProbeInfo* info, gpointer d);
  void Heard();
  void Sent(GstBuffer* buf);
  bool Vanished();

  Mutex mu_;  // guards live_
  Liveness live_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::rtc
