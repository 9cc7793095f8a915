/*
 * Takes each DATA chunk's TSN and counts its payload only when that TSN is ahead of the highest
 * seen.
 */
#include "rtc/internal/sctp_meter.h"

namespace yvo::rtc {
namespace {

constexpr size_t kDataHeader = 16;
constexpr uint8_t kData = 0;

uint32_t Read32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

}  // namespace

void SctpMeter::OnPacket(std::span<const uint8_t> packet) {
  ForEachChunk(packet, [&](uint8_t type, std::span<const uint8_t> chunk) {
    if (type != kData || chunk.size() < kDataHeader) return;
    const uint32_t tsn = Read32(&chunk[4]);
    // Serial number arithmetic: "after" within half the space.
    if (!highest_ || static_cast<int32_t>(tsn - *highest_) > 0) {
      // After 0xffffffff, TSN 0 differs by 1 and counts; a repeated TSN differs by 0 and doesn't.
      highest_ = tsn;
      sent_ += chunk.size() - kDataHeader;
    }
  });
}

}  // namespace yvo::rtc
