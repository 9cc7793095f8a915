// Sent video packets kept for the console's NACKs, and the rules for
// sending one again: only a packet still kept, not resent within the last
// gap, and only while the resends of the last second stay within a budget,
// so that on a congested link they cannot crowd out the stream that caused
// the loss. Times in nanoseconds of one monotonic clock. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "rtc/internal/byte_window.h"

namespace yvo::rtc {

class SendHistory {
 public:
  // A whole 1080p keyframe (a few hundred packets) lost at a bottleneck is
  // mended without asking for another.
  static constexpr uint16_t kPackets = 1000;
  static constexpr size_t kSlots = 1024;  // divides 65536: no clashes across the wrap

  SendHistory();

  // Keeps `packet`, whose sequence number is `seq`, sent at `nowNs`.
  void Sent(uint16_t seq, Bytes packet, int64_t nowNs);

  // The packets to send again for the sequence numbers `lost`, in their
  // order, as long as the resends of the last second stay within
  // `budgetBps`. Those returned count as sent at `nowNs`.
  std::vector<Bytes> Resends(std::span<const uint16_t> lost, int64_t nowNs, int64_t budgetBps);

  // Bits per second sent again over the last second.
  int64_t ResendRate(int64_t nowNs);

 private:
  struct Packet {
    uint16_t seq = 0;
    Bytes bytes;
    int64_t sentNs = 0;  // last sent
  };
  std::array<Packet, kSlots> slots_;  // by sequence number modulo their count
  uint16_t lastSeq_ = 0;
  ByteWindow resent_;
};

}  // namespace yvo::rtc
