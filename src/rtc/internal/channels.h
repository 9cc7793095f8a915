// The data channels the agent opens on the connection, and which of them
// are paced.
#pragma once

#include <gst/webrtc/webrtc.h>

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "rtc/internal/channel_rooms.h"
#include "rtc/internal/gst_ref.h"
#include "rtc/internal/peer_events.h"

namespace yvo::rtc {

// Paced, so that control messages stay fast.
bool IsBulk(const std::string& label);

// Creates every channel on `webrtc`, in order, each watched by `core` (its
// messages) and `rooms` (its draining), into `chans` by label.
Result<> CreateChannels(GstElement* webrtc, const std::shared_ptr<PeerEvents>& core, ChannelRooms& rooms,
                        std::map<std::string, Ref<GstWebRTCDataChannel>>& chans);

}  // namespace yvo::rtc
