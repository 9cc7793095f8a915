#include "rtc/internal/sctp_meter.h"

namespace yvo::rtc {
namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kDataHeader = 16;
constexpr uint8_t kData = 0;

uint32_t Read32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

}  // namespace

void SctpMeter::OnPacket(std::span<const uint8_t> packet) {
  size_t off = kCommonHeader;
  while (off + 4 <= packet.size()) {
    const uint8_t type = packet[off];
    const size_t length = (size_t(packet[off + 2]) << 8) | packet[off + 3];
    if (length < 4 || off + length > packet.size()) return;
    if (type == kData && length >= kDataHeader) {
      const uint32_t tsn = Read32(&packet[off + 4]);
      // Serial number arithmetic: "after" within half the space.
      if (!highest_ || static_cast<int32_t>(tsn - *highest_) > 0) {
        highest_ = tsn;
        sent_ += length - kDataHeader;
      }
    }
    off += (length + 3) & ~size_t{3};
  }
}

}  // namespace yvo::rtc
