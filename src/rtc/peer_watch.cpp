/*
 * Notices a peer that has gone silent and ends the session for it. Pad probes and the RTCP signal
 * report traffic to live_: RTCP and incoming SCTP as heard, outgoing SCTP and video as sent. Run
 * asks it once a second for a verdict. These calls come from different threads, so live_ is used
 * only under mu_.
 */
#include "rtc/internal/peer_watch.h"

#include <chrono>

#include "base/mutex.h"
#include "rtc/internal/gst_ref.h"

namespace yvo::rtc {
namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);

// GLib's monotonic clock counts microseconds, hence the factor; wall clock changes do not affect
// it.
int64_t NowNs() { return static_cast<int64_t>(g_get_monotonic_time()) * 1000; }

// A pad probe's handler data: the watch and which way the packets go.
struct Probe {
  std::shared_ptr<PeerWatch> watch;
  bool out = false;
};

void ProbeBuffers(GstElement* element, const char* pad, GstPadProbeCallback cb, Probe probe) {
  GstPad* p = gst_element_get_static_pad(element, pad);
  if (!p) return;
  ProbeWith(p, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), cb,
            std::move(probe));
  gst_object_unref(p);
}

}  // namespace

void PeerWatch::WatchRtcp(GstElement* webrtc) {
  if (auto session = RtpSession(webrtc)) {
    ConnectWith(session.get(), "on-receiving-rtcp", G_CALLBACK(OnRtcp), shared_from_this());
  }
}

void PeerWatch::WatchSctpOut(GstElement* sctpenc) {
  ProbeBuffers(sctpenc, "src", OnSctp, {shared_from_this(), true});
}

void PeerWatch::WatchSctpIn(GstElement* sctpdec) {
  ProbeBuffers(sctpdec, "sink", OnSctp, {shared_from_this(), false});
}

void PeerWatch::Run(const Context& ctx, PeerEvents& core) {
  for (;;) {
    Timer look(kLookEvery);
    // Index 0 is the timer; the other outcome is the context's end, which leaves done unfired.
    if (Select(On(look.Fired()), On(ctx.Done())) != 0) return;
    if (!Vanished()) continue;
    if (!core.closing) core.done.Fire();
    return;
  }
}

void PeerWatch::OnRtcp(GObject*, GstBuffer*, gpointer d) {
  (*static_cast<std::shared_ptr<PeerWatch>*>(d))->Heard();
}

GstPadProbeReturn PeerWatch::OnSctp(GstPad*, GstPadProbeInfo* info, gpointer d) {
  auto& p = *static_cast<Probe*>(d);
  if (p.out) {
    // Outgoing packets are read one by one, also out of a buffer list. For incoming ones the
    // arrival alone counts.
    ForEachBuffer(info, [&](GstBuffer* buf) { p.watch->Sent(buf); });
  } else {
    p.watch->Heard();
  }
  return GST_PAD_PROBE_OK;
}

void PeerWatch::Heard() {
  MutexLock l(mu_);
  live_.Heard();
}

void PeerWatch::Sent(GstBuffer* buf) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  {
    MutexLock l(mu_);
    // The span points into the mapped memory, so the unmap has to come after this call.
    live_.SentSctp({map.data, map.size}, NowNs());
  }
  gst_buffer_unmap(buf, &map);
}

void PeerWatch::SentVideo() {
  MutexLock l(mu_);
  live_.Asked(NowNs());
}

bool PeerWatch::Vanished() {
  MutexLock l(mu_);
  return live_.Vanished(NowNs());
}

}  // namespace yvo::rtc
