#include "rtc/internal/pacer.h"

#include "base/mutex.h"

#include <algorithm>

#include "transport/transport.h"

namespace yvo::rtc {

Result<> Pacer::SendNow(GstWebRTCDataChannel* ch, const Bytes& data, bool text) {
  if (data.size() > transport::kMaxMessage) return Fail(transport::MessageTooLarge(data.size()));
  GError* err = nullptr;
  gboolean ok;
  if (text) {
    // The stack takes text as a C string: it would end at a NUL.
    if (std::find(data.begin(), data.end(), 0) != data.end()) return Fail("a text message cannot hold a NUL byte");
    std::string s(data.begin(), data.end());
    ok = gst_webrtc_data_channel_send_string_full(ch, s.c_str(), &err);
  } else {
    GBytes* b = g_bytes_new(data.data(), data.size());
    ok = gst_webrtc_data_channel_send_data_full(ch, b, &err);
    g_bytes_unref(b);
  }
  ErrorPtr owned(err);
  if (!ok) return Fail(StackError("could not send", err));
  MutexLock l(mu_);
  meter_.Handed(data.size());
  return Ok();
}

Result<> Pacer::Enqueue(Channel ch, const std::string& label, const Bytes& data, bool text) {
  if (data.size() > transport::kMaxMessage) return Fail(transport::MessageTooLarge(data.size()));
  GstWebRTCDataChannelState state;
  g_object_get(ch.get(), "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return SendNow(ch.get(), data, text);
  {
    MutexLock l(mu_);
    queue_.Push({std::move(ch), label, data, text});
  }
  drained_.TrySend(1);
  return Ok();
}

uint64_t Pacer::Queued(const std::string& label) {
  MutexLock l(mu_);
  return queue_.Queued(label);
}

void Pacer::Clear() {
  MutexLock l(mu_);
  queue_.Clear();
}

void Pacer::Watch(GstElement* sctpenc) {
  GstPad* src = gst_element_get_static_pad(sctpenc, "src");
  if (!src) return;
  ProbeWith(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), OnSctpOut,
            shared_from_this());
  gst_object_unref(src);
}

void Pacer::Run(const Context& ctx, const HandedFn& handed) {
  while (Select(drained_.OnRecv({}), On(ctx.Done())) == 0) {
    while (auto next = Next()) {
      (void)SendNow(next->ch.get(), next->data, next->text);  // a closing channel: nothing to tell
      handed(next->ch.get(), next->label);
    }
  }
}

std::optional<BulkQueue<Pacer::Channel>::Message> Pacer::Next() {
  MutexLock l(mu_);
  return queue_.Next(meter_.Backlog());
}

void Pacer::Meter(GstBuffer* buf) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  {
    MutexLock l(mu_);
    meter_.OnPacket({map.data, map.size});
  }
  gst_buffer_unmap(buf, &map);
}

// SCTP packets on their way to DTLS.
GstPadProbeReturn Pacer::OnSctpOut(GstPad*, GstPadProbeInfo* info, gpointer d) {
  Pacer& p = **static_cast<std::shared_ptr<Pacer>*>(d);
  ForEachBuffer(info, [&](GstBuffer* buf) { p.Meter(buf); });
  p.drained_.TrySend(1);
  return GST_PAD_PROBE_OK;
}

}  // namespace yvo::rtc
