// Room on the data channels (Transport::Room) as the stack tells of it:
// each channel's "on-buffered-amount-low", its threshold set to the limit
// waited for, and, for a bulk channel whose bytes wait in the pacer's queue
// first, each message the pacer hands over. Thread-safe; the channels'
// signal connections hold it.
#pragma once

#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>

#include "rtc/internal/gst_ref.h"
#include "rtc/internal/pacer.h"
#include "transport/rooms.h"

namespace yvo::rtc {

class ChannelRooms : public std::enable_shared_from_this<ChannelRooms> {
 public:
  explicit ChannelRooms(std::shared_ptr<Pacer> pacer) : pacer_(std::move(pacer)) {}

  // Listens to `ch` draining; as the channel is made.
  void Watch(GstWebRTCDataChannel* ch, const std::string& label);
  // Transport::Room on `ch`, the channel labelled `label` (null: not
  // started or closed, fired at once).
  Signal Wait(const Ref<GstWebRTCDataChannel>& ch, const std::string& label, uint64_t limit);
  // The pacer handed one of `label`'s messages to `ch`.
  void Handed(GstWebRTCDataChannel* ch, const std::string& label);
  // Bytes of `label` in the pacer's queue and in `ch`'s own buffer.
  uint64_t Buffered(GstWebRTCDataChannel* ch, const std::string& label);
  // The transport is closed: every wait ends.
  void Close() { rooms_.Close(); }

 private:
  struct watched {
    std::shared_ptr<ChannelRooms> rooms;
    std::string label;
  };
  static void OnLow(GstWebRTCDataChannel* ch, gpointer d);

  const std::shared_ptr<Pacer> pacer_;
  transport::Rooms rooms_;
};

}  // namespace yvo::rtc
