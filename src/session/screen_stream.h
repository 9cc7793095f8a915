// The session's media path on its own: grabs, scales, encodes and sends a
// screen over a transport as a live session does, without a broker. For
// benchmarks and tools.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "capture/source.h"
#include "transport/transport.h"
#include "video/encoder.h"

namespace yvo::session {

struct ScreenStream {
  std::shared_ptr<capture::Source> Source;
  video::Factory NewVideo;  // empty: still frames only
  int FPS = 30;
  // Told, after the last SendVideo of a newly grabbed frame, how long ago
  // its grab began.
  std::function<void(Duration)> FrameSent;
};

// Waits for the transport's screen channel, opens the source and streams
// it at the "auto" preset until `ctx` ends.
void StreamScreen(const Context& ctx, const ScreenStream& s, const std::shared_ptr<transport::Transport>& tr);

}  // namespace yvo::session
