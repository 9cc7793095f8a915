/*
 * Cuts an encoder packet into NAL units and joins them again behind uniform start codes. SplitNALs
 * returns views into its input, so those bytes must outlive them. WriteAccessUnit goes over the
 * views three times: to remember parameter sets, to add up the size, and to copy once the size is
 * accepted.
 */
#include "video/annexb.h"

#include <new>

namespace yvo::video {

std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> nals;
  const size_t n = s.size();
  size_t i = 0;
  // Find the first start code.
  auto next = [&](size_t from) {
    // Not j < n - 2, which would wrap around for inputs under two bytes.
    for (size_t j = from; j + 2 < n; ++j) {
      if (s[j] == 0 && s[j + 1] == 0 && s[j + 2] == 1) return j;
    }
    return n;
  };
  size_t sc = next(0);
  while (sc < n) {
    i = sc + 3;
    size_t following = next(i);
    // In 00 00 01 67 00 00 00 01 68 the next start code is found at 5; trimming moves end to 4,
    // leaving just 67.
    size_t end = following;
    // A 4-byte start code's leading zero (and any trailing zeros) is not
    // part of the unit before it.
    while (end > i && s[end - 1] == 0) --end;
    if (end > i) nals.push_back(s.subspan(i, end - i));
    sc = following;
  }
  return nals;
}

Result<> WriteAccessUnit(std::span<const uint8_t> packet, bool keyframe, Bytes& sps, Bytes& pps, Bytes& out,
                         size_t limit) {
  out.clear();
  const auto nals = SplitNALs(packet);
  bool haveSPS = false, havePPS = false;
  for (auto nal : nals) {
    if (NALType(nal) == 7) {
      sps.assign(nal.begin(), nal.end());
      haveSPS = true;
    } else if (NALType(nal) == 8) {
      pps.assign(nal.begin(), nal.end());
      havePPS = true;
    }
  }
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  size_t need = 0;
  // With only one set in the packet, both are written from sps and pps, and the packet's own copy
  // is skipped below so it doesn't appear twice.
  const bool prepend = keyframe && !(haveSPS && havePPS);
  if (prepend) {
    if (sps.empty() || pps.empty()) return Fail("no parameter sets for the keyframe");
    need += sps.size() + pps.size() + 8;
  }
  // Must skip the same units as the writing loop, or need would not match what is written.
  for (auto nal : nals) {
    uint8_t t = NALType(nal);
    if (t == 6 || t == 9) continue;
    if (prepend && (t == 7 || t == 8)) continue;
    need += nal.size() + 4;
  }
  if (need > limit) return Fail("access unit too large");
  try {
    out.reserve(need);
  } catch (const std::bad_alloc&) {
    return Fail("access unit too large");
  }
  auto put = [&](std::span<const uint8_t> nal) {
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), nal.begin(), nal.end());
  };
  if (prepend) {
    put(sps);
    put(pps);
  }
  for (auto nal : nals) {
    uint8_t t = NALType(nal);
    if (t == 6 || t == 9) continue;
    if (prepend && (t == 7 || t == 8)) continue;
    put(nal);
  }
  return Ok();
}

}  // namespace yvo::video
