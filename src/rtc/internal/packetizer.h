// RTP for the video track: H.264 payloads after RFC 6184 (packetization mode
// 1) and the packets around them. No GStreamer here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace yvo::rtc {

inline constexpr size_t kMaxPayload = 1200;

// The payloads of one Annex-B access unit, in order: single NAL unit
// packets, runs of parameter sets (SPS, PPS) aggregated in one STAP-A, and
// FU-A fragments for units larger than `maxPayload`.
std::vector<Bytes> H264Payloads(std::span<const uint8_t> accessUnit, size_t maxPayload = kMaxPayload);

// The 90 kHz RTP time of a duration since the stream began: ns × 9 / 100000,
// truncated, low 32 bits.
uint32_t RtpTimestamp(Duration ts);

struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  // With an id (1..14), a one-byte header extension of two zero bytes under
  // that id: room for the transport-wide sequence number the RTP session
  // writes into every packet it sends.
  uint8_t twccExtId = 0;
  // With an id (1..14), a playout delay of zero (minimum and maximum): the
  // receiver shows each frame as soon as it is decoded instead of holding
  // it in a jitter buffer, which a screen of text does not need.
  uint8_t playoutDelayExtId = 0;
};

Bytes BuildRtp(const RtpHeader& h, std::span<const uint8_t> payload);

// The sequence numbers a generic NACK's feedback names: each four-byte item
// is a packet id and a bit mask of the sixteen packets after it. A trailing
// partial item is ignored.
std::vector<uint16_t> NackedSeqs(std::span<const uint8_t> fci);

// Turns access units into RTP packets with consecutive sequence numbers,
// the first one 1. One caller at a time.
class VideoPacketizer {
 public:
  using WriteFn = std::function<Result<>(Bytes packet)>;

  struct Extensions {
    uint8_t twcc = 0;
    uint8_t playoutDelay = 0;
  };

  VideoPacketizer(uint8_t payloadType, uint32_t ssrc, Extensions ext) : pt_(payloadType), ssrc_(ssrc), ext_(ext) {}

  // Writes the access unit's packets in order, the marker bit on the last.
  // A write error ends the unit there and is returned; the numbers already
  // handed out are not used again.
  Result<> Send(std::span<const uint8_t> accessUnit, Duration ts, const WriteFn& write);

  uint16_t LastSeq() const { return seq_; }
  // For tests of the wrap-around.
  void SetLastSeq(uint16_t seq) { seq_ = seq; }

 private:
  uint8_t pt_;
  uint32_t ssrc_;
  Extensions ext_;
  uint16_t seq_ = 0;
};

}  // namespace yvo::rtc
