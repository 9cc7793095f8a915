// The send-only H.264 video track: a transceiver on webrtcbin fed by our own
// RTP packets through a packet source, whose feedback goes to Feedback.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <string>

#include "rtc/internal/feedback.h"
#include "rtc/internal/gst_ref.h"

namespace yvo::rtc {

inline constexpr int kPayloadType = 102;
inline constexpr uint8_t kTwccExtId = 1;
// Written into every packet whether or not the answer took it: an answer
// can name only the offer's extensions, so id 2 is this one or nothing, and
// a receiver skips an id it did not agree to.
inline constexpr uint8_t kPlayoutDelayExtId = 2;
inline constexpr const char* kStreamId = "yvolink";
inline constexpr const char* kTrackId = "screen";

struct VideoTrack {
  Ref<GstElement> src;  // the packet source
  Ref<GstWebRTCRTPTransceiver> trans;
  explicit operator bool() const { return static_cast<bool>(src); }
};

// Adds the track with SSRC `ssrc` to `webrtc` in `pipe`, its packet source
// attached to `feedback`; an empty track when the stack will not take it
// (the session then runs on still frames).
VideoTrack AddVideoTrack(GstElement* pipe, GstElement* webrtc, uint32_t ssrc, Feedback& feedback);

// Whether the console's answer `sdp` accepts `track`.
bool Accepted(const VideoTrack& track, const std::string& sdp);

}  // namespace yvo::rtc
