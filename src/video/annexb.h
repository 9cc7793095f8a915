// Annex-B access units as the video track wants them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace yvo::video {

// The NAL units of an Annex-B byte stream (3- or 4-byte start codes), without
// their start codes; empty units are skipped.
std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> stream);

inline uint8_t NALType(std::span<const uint8_t> nal) { return nal.empty() ? 0 : nal[0] & 0x1f; }

// Rewrites one encoder packet into `out` (reused; cleared first): each NAL
// unit behind 00 00 00 01; SEI and access unit delimiters dropped (nothing
// the decoder needs, and x264 would send its version text); a keyframe gets
// SPS and PPS in front, its own or the last ones seen in `sps`/`pps`. Fails,
// leaving `out` empty, when the unit would exceed `limit` bytes or memory runs
// out: a frame is sent whole or not at all.
Result<> WriteAccessUnit(std::span<const uint8_t> packet, bool keyframe, Bytes& sps, Bytes& pps, Bytes& out,
                         size_t limit);

}  // namespace yvo::video
