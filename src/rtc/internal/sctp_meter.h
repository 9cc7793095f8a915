// Counts what has really left the SCTP layer, which keeps its own send
// buffer that the data channels' buffered amounts do not show, and so what
// still waits inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace yvo::rtc {

// Calls `fn(type, chunk)` for each whole chunk of SCTP `packet`, in order,
// `chunk` without its padding; stops at the first malformed one.
template <class Fn>
void ForEachChunk(std::span<const uint8_t> packet, Fn fn) {
  constexpr size_t kCommonHeader = 12;
  size_t off = kCommonHeader;
  while (off + 4 <= packet.size()) {
    const size_t length = (size_t(packet[off + 2]) << 8) | packet[off + 3];
    if (length < 4 || off + length > packet.size()) return;
    fn(packet[off], packet.subspan(off, length));
    off += (length + 3) & ~size_t{3};
  }
}

class SctpMeter {
 public:
  // One SCTP packet on its way to DTLS: adds the user bytes of its DATA
  // chunks sent for the first time (retransmissions carry old TSNs).
  void OnPacket(std::span<const uint8_t> packet);
  uint64_t Sent() const { return sent_; }

  // `bytes` of user data given to SCTP, on any channel.
  void Handed(uint64_t bytes) { handed_ += bytes; }
  // User bytes handed over that have not left yet. A packet may be counted
  // before the bytes in it are: that is not negative.
  uint64_t Backlog() const { return handed_ > sent_ ? handed_ - sent_ : 0; }

 private:
  std::optional<uint32_t> highest_;  // TSN
  uint64_t sent_ = 0;
  uint64_t handed_ = 0;
};

}  // namespace yvo::rtc
