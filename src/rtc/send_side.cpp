/*
 * Splits one bitrate estimate between resent packets and video: feedback moves the estimate,
 * resends get a share of it, and the video gets what they leave, but no less than the minimum.
 */
#include "rtc/internal/send_side.h"

#include <algorithm>

namespace yvo::rtc {

std::optional<PacketResult> ToPacketResult(const TwccRecord& r) {
  if (!r.localNs) return std::nullopt;
  PacketResult p{static_cast<int64_t>(*r.localNs), std::nullopt, r.size};
  // Without a receive time the packet counts as not arrived.
  if (!r.lost && r.remoteNs) p.recvNs = static_cast<int64_t>(*r.remoteNs);
  return p;
}

void SendSide::OnTwcc(int64_t nowNs, std::span<const PacketResult> packets) {
  if (!packets.empty()) cc_.OnFeedback(nowNs, packets);
}

std::vector<Bytes> SendSide::OnNack(std::span<const uint16_t> lost, int64_t nowNs) {
  return history_.Resends(lost, nowNs, cc_.Target() / kResendShareDivisor);
}

int64_t SendSide::VideoTarget(int64_t nowNs) {
  return std::max(cc_.Target() - history_.ResendRate(nowNs), BitrateLimits{}.min);
}

}  // namespace yvo::rtc
