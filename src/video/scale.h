// Resizing captured screen images to the encoder's size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/image.h"

namespace yvo::video {

// The size to encode a w × h capture at: within maxW × maxH, aspect kept
// (width fitted first, then height), both sides even and at least 2; 0 × 0
// when w or h is below 1. The limits must be positive.
std::pair<int, int> FitSize(int w, int h, int maxW, int maxH);

// `src` resized to w × h: box filter (truncating area average) when shrinking,
// nearest neighbour when enlarging. When `src` already has that size it is
// returned itself and `dst` is left alone. Otherwise `dst` is reused when it
// is exactly w × h, and replaced by a new image when it is null or of another
// size; it is filled in full and returned. A null `src` gives null. Large jobs
// run on several cores; call from one thread at a time.
std::shared_ptr<const Image> ScaleInto(std::shared_ptr<Image>& dst, const std::shared_ptr<const Image>& src,
                                       int w, int h);

// The box filter for destination rows [first, end) of `dst` (whose size is the
// target) from `src`, on the calling thread. A source without pixels gives
// transparent black.
void BoxRows(const Image& src, Image& dst, int first, int end);

// Calls fn(first, end) over stripes of [0, rows) that together cover every row
// once, and returns when all are done. Jobs under 640 × 360 pixels, or a
// single core, run as one call on the caller's thread; otherwise the rows are
// split over the cores the process may use (at most 8).
void parallelRows(int rows, int64_t pixels, const std::function<void(int, int)>& fn);

// As above with an explicit core count (tests).
void parallelRows(int rows, int64_t pixels, int cores, const std::function<void(int, int)>& fn);

}  // namespace yvo::video
