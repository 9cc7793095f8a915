// The video encoder contracts the send loop uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/image.h"

namespace yvo::video {

struct Options {
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  int64_t Bitrate = 0;  // bits per second
};

inline const Error ErrUnsupported{"no H.264 encoder available"};

// One caller at a time.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // At most one access unit (Annex-B) per frame; `ts` is the frame's time
  // since the video stream began.
  virtual Result<std::vector<Bytes>> Encode(const Image& frame, Duration ts) = 0;
  // The picture of the last Encode once more, finer than before: an
  // unchanged picture encoded again codes as all-skip and changes nothing,
  // so each call refines it a step (a lower quantiser). Nothing once it is
  // as fine as this encoder makes it, until the next Encode.
  virtual Result<std::vector<Bytes>> Refine(const Image& frame, Duration ts) = 0;
  virtual void ForceKeyframe() = 0;
  // Applied at the next frame; values of 0 or less are ignored. Any thread.
  virtual void SetBitrate(int64_t bitsPerSecond) = 0;
  // Which engine runs, for the statistics; it may change between frames.
  virtual std::string Name() = 0;
  virtual Result<> Close() = 0;
};

using Factory = std::function<Result<std::unique_ptr<Encoder>>(const Options&)>;

}  // namespace yvo::video
