#include "rtc/internal/channel_rooms.h"

namespace yvo::rtc {

void ChannelRooms::Watch(GstWebRTCDataChannel* ch, const std::string& label) {
  ConnectWith(ch, "on-buffered-amount-low", G_CALLBACK(OnLow), watched{shared_from_this(), label});
}

Signal ChannelRooms::Wait(const Ref<GstWebRTCDataChannel>& ch, const std::string& label, uint64_t limit) {
  if (!ch) return FiredSignal();
  // The stack signals when the buffer falls below the threshold, from at
  // or above it: one above the limit, so that reaching the limit counts.
  g_object_set(ch.get(), "buffered-amount-low-threshold", guint64{limit} + 1, nullptr);
  return rooms_.Wait(label, limit, [&] { return Buffered(ch.get(), label); });
}

void ChannelRooms::Handed(GstWebRTCDataChannel* ch, const std::string& label) {
  rooms_.Check(label, Buffered(ch, label));
}

uint64_t ChannelRooms::Buffered(GstWebRTCDataChannel* ch, const std::string& label) {
  guint64 n = 0;
  g_object_get(ch, "buffered-amount", &n, nullptr);
  return n + pacer_->Queued(label);
}

// On the stack's thread; never blocks.
void ChannelRooms::OnLow(GstWebRTCDataChannel* ch, gpointer d) {
  auto* w = static_cast<watched*>(d);
  w->rooms->Handed(ch, w->label);
}

}  // namespace yvo::rtc
