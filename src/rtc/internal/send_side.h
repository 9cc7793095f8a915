// What the console's feedback decides for the video: the congestion
// controller's estimate from the transport-wide reports, the history the
// NACKs are answered from, and how resends and video share the estimate.
// No GStreamer here; not thread-safe (the feedback glue guards it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "rtc/internal/gcc.h"
#include "rtc/internal/send_history.h"

namespace yvo::rtc {

// One packet of the RTP session's transport-wide report, as it gives it.
struct TwccRecord {
  std::optional<uint64_t> localNs;   // none: not a packet we sent
  std::optional<uint64_t> remoteNs;  // none: not received (yet)
  uint32_t size = 0;
  bool lost = false;
};

// The controller's view of `r`; none when it is not one of ours.
std::optional<PacketResult> ToPacketResult(const TwccRecord& r);

class SendSide {
 public:
  // Resends may take at most this share of the estimate; the video gets the
  // rest, so a burst of loss cannot turn into a flood of resends.
  static constexpr int64_t kResendShareDivisor = 2;

  // Keeps video packet `seq`, sent at `nowNs`, for resends.
  void Sent(uint16_t seq, Bytes packet, int64_t nowNs) { history_.Sent(seq, std::move(packet), nowNs); }

  // One transport-wide report received at `nowNs`; an empty one is ignored.
  void OnTwcc(int64_t nowNs, std::span<const PacketResult> packets);

  // The packets to send again for a NACK of `lost`, within the resend budget.
  std::vector<Bytes> OnNack(std::span<const uint16_t> lost, int64_t nowNs);

  // Bits per second for the video: the estimate less what resends take now,
  // never under the controller's minimum.
  int64_t VideoTarget(int64_t nowNs);

 private:
  CongestionController cc_;
  SendHistory history_;
};

}  // namespace yvo::rtc
