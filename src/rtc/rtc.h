// The WebRTC transport to the technician's console, on GStreamer's webrtcbin.
#pragma once

#include <memory>

#include "transport/transport.h"

namespace yvo::rtc {

// A fresh, unstarted transport: queues and signals only, no network
// activity; its TargetBitrate is the congestion controller's. Every operation
// may be called from any thread except SendVideo (one caller at a time);
// Start, SetAnswer and AddCandidate wait for the stack's answer (briefly,
// and never past Close).
std::shared_ptr<transport::Transport> New();

}  // namespace yvo::rtc
