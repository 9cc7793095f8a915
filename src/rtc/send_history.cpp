#include "rtc/internal/send_history.h"

namespace yvo::rtc {
namespace {

constexpr int64_t kMs = 1'000'000;
// The console repeats a NACK until the packet arrives, and on a congested
// link the first resend is still queued: a packet goes again at most this
// often.
constexpr int64_t kResendGapNs = 300 * kMs;
constexpr int64_t kRateSpanNs = 1000 * kMs;

}  // namespace

SendHistory::SendHistory() : resent_(kRateSpanNs) {}

void SendHistory::Sent(uint16_t seq, Bytes packet, int64_t nowNs) {
  lastSeq_ = seq;
  slots_[seq % kSlots] = {seq, std::move(packet), nowNs};
}

std::vector<Bytes> SendHistory::Resends(std::span<const uint16_t> lost, int64_t nowNs, int64_t budgetBps) {
  std::vector<Bytes> out;
  int64_t bytes = resent_.Sum(nowNs);
  const int64_t budgetBytes = budgetBps / 8;  // over the one-second span
  for (uint16_t seq : lost) {
    Packet& p = slots_[seq % kSlots];
    const bool kept = p.seq == seq && !p.bytes.empty() && static_cast<uint16_t>(lastSeq_ - seq) < kPackets;
    if (!kept || nowNs - p.sentNs < kResendGapNs) continue;
    const auto size = static_cast<int64_t>(p.bytes.size());
    if (bytes + size > budgetBytes) break;
    bytes += size;
    p.sentNs = nowNs;
    resent_.Add(nowNs, size);
    out.push_back(p.bytes);
  }
  return out;
}

int64_t SendHistory::ResendRate(int64_t nowNs) { return static_cast<int64_t>(resent_.BitsPerSecond(nowNs)); }

}  // namespace yvo::rtc
