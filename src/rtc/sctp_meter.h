// Counts what has really left the SCTP layer, which keeps its own send
// buffer that the data channels' buffered amounts do not show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace yvo::rtc {

class SctpMeter {
 public:
  // One SCTP packet on its way to DTLS: adds the user bytes of its DATA
  // chunks sent for the first time (retransmissions carry old TSNs).
  void OnPacket(std::span<const uint8_t> packet);
  uint64_t Sent() const { return sent_; }

 private:
  std::optional<uint32_t> highest_;  // TSN
  uint64_t sent_ = 0;
};

}  // namespace yvo::rtc
