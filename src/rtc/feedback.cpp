#include "rtc/internal/feedback.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include "base/mutex.h"
#include "rtc/internal/packetizer.h"

namespace yvo::rtc {
namespace {

// The clock of the congestion controller and the send history.
int64_t NowNs() { return static_cast<int64_t>(g_get_monotonic_time()) * 1000; }

std::optional<uint64_t> ClockTime(const GstStructure* s, const char* field) {
  guint64 t = GST_CLOCK_TIME_NONE;
  gst_structure_get_uint64(s, field, &t);
  if (!GST_CLOCK_TIME_IS_VALID(t)) return std::nullopt;
  return t;
}

// The packets of an RTPTWCCPackets event.
std::vector<PacketResult> TwccPackets(const GstStructure* s) {
  std::vector<PacketResult> out;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // rtpsession hands over a GValueArray
  const GValue* v = gst_structure_get_value(s, "packets");
  if (!v || G_VALUE_TYPE(v) != g_value_array_get_type()) return out;
  auto* arr = static_cast<GValueArray*>(g_value_get_boxed(v));
  for (guint i = 0; arr && i < arr->n_values; ++i) {
    const GValue* pv = g_value_array_get_nth(arr, i);
    if (!GST_VALUE_HOLDS_STRUCTURE(pv)) continue;
    const GstStructure* p = gst_value_get_structure(pv);
    TwccRecord rec{ClockTime(p, "local-ts"), ClockTime(p, "remote-ts")};
    gboolean lost = FALSE;
    gst_structure_get_uint(p, "size", &rec.size);
    gst_structure_get_boolean(p, "lost", &lost);
    rec.lost = lost;
    if (auto r = ToPacketResult(rec)) out.push_back(*r);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

Result<> PushPacket(GstElement* appsrc, const Bytes& packet) {
  GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
  if (r != GST_FLOW_OK) return Fail(std::string("could not send the video packet: ") + gst_flow_get_name(r));
  return Ok();
}

// The sequence numbers the NACK feedback `fci` names.
std::vector<uint16_t> NackedIn(GstBuffer* fci) {
  GstMapInfo map;
  if (!fci || !gst_buffer_map(fci, &map, GST_MAP_READ)) return {};
  auto lost = NackedSeqs(std::span<const uint8_t>(map.data, map.size));
  gst_buffer_unmap(fci, &map);
  return lost;
}

}  // namespace

void Feedback::Watch(GstElement* webrtc) {
  if (auto session = RtpSession(webrtc)) {
    ConnectWith(session.get(), "on-feedback-rtcp", G_CALLBACK(OnRtcp), shared_from_this());
  }
}

void Feedback::Attach(GstPad* srcPad, Ref<GstElement> src) {
  ProbeWith(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstream, shared_from_this());
  MutexLock l(mu_);
  src_ = std::move(src);
}

void Feedback::Detach() {
  MutexLock l(mu_);
  src_ = {};
}

Result<> Feedback::Send(GstElement* src, uint16_t seq, Bytes packet) {
  if (auto r = PushPacket(src, packet); !r) return r;
  MutexLock l(mu_);
  side_.Sent(seq, std::move(packet), NowNs());
  return Ok();
}

int64_t Feedback::VideoTarget() {
  MutexLock l(mu_);
  return side_.VideoTarget(NowNs());
}

// The console's feedback as the RTP session sees it: keyframe requests and
// NACKs. webrtcbin never passes a NACK on to our packet source without an
// RTX stream, so it is answered from here.
void Feedback::OnRtcp(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer d) {
  Feedback& fb = **static_cast<std::shared_ptr<Feedback>*>(d);
  if (type == GST_RTCP_TYPE_PSFB && (fbtype == GST_RTCP_PSFB_TYPE_PLI || fbtype == GST_RTCP_PSFB_TYPE_FIR)) {
    fb.keyRequests_.TrySend({});
  } else if (type == GST_RTCP_TYPE_RTPFB && fbtype == GST_RTCP_RTPFB_TYPE_NACK) {
    fb.Resend(NackedIn(fci));
  }
}

// Feedback that rtpsession sends upstream towards our packet source.
GstPadProbeReturn Feedback::OnUpstream(GstPad*, GstPadProbeInfo* info, gpointer d) {
  Feedback& fb = **static_cast<std::shared_ptr<Feedback>*>(d);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = ev ? gst_event_get_structure(ev) : nullptr;
  if (!s || !gst_structure_has_name(s, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
  auto packets = TwccPackets(s);
  MutexLock l(fb.mu_);
  fb.side_.OnTwcc(NowNs(), packets);
  return GST_PAD_PROBE_OK;
}

// Resends are pushed on the worker, off the RTCP thread.
void Feedback::Resend(const std::vector<uint16_t>& lost) {
  std::vector<Bytes> packets;
  Ref<GstElement> src;
  {
    MutexLock l(mu_);
    src = src_;
    packets = side_.OnNack(lost, NowNs());
  }
  if (!src || packets.empty()) return;
  tasks_.TrySend([src, packets = std::move(packets)] {
    // A resend that fails is lost once more; the console asks again.
    for (const Bytes& p : packets) (void)PushPacket(src.get(), p);
  });
}

void AllowResends(GstElement* srtpenc) {
  g_object_set(srtpenc, "allow-repeat-tx", TRUE, "replay-window-size", guint(SendHistory::kSlots), nullptr);
}

}  // namespace yvo::rtc
