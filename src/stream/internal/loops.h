// The two loops of one media path: the grab loop paces and scales the
// capture and hands the newest frame to the send loop through the mailbox;
// the send loop encodes and sends it. Run starts both side by side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/image.h"
#include "stream/internal/mailbox.h"
#include "stream/internal/stats.h"
#include "stream/stream.h"
#include "transport/transport.h"

namespace yvo::stream {

inline constexpr uint64_t maxScreenBacklog = 2097152;  // bytes waiting on "screen" before stills pause

// What the grab and send loops of one transport share. Keyframes are asked
// for one way only: the send loop posts on `keyWanted`, the grab loop
// answers with a frame marked `key`. The grab loop sets the pace for the
// preset and the picture mode, the send loop makes its encoder for it.
struct loopShared {
  loopShared(transport::Transport& t, transport::BitrateSource* estimate, bool video);
  transport::Transport& tr;
  transport::BitrateSource* const bw;  // may be null
  mailbox box;
  Chan<std::shared_ptr<Image>> pool{4};  // frame buffers, made when first needed
  Chan<std::monostate> keyWanted{1};
  std::atomic<bool> useVideo;  // false once the send loop fell back to stills
  std::atomic<int> fps{0};     // the grab loop's pace, which the encoder is made for
  streamStats stats;
};

void grabLoop(const Deps& d, loopShared& m, const Context& ctx);
void sendLoop(const Deps& d, loopShared& m, const Context& ctx);

}  // namespace yvo::stream
