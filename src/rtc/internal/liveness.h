// Whether the console still answers. webrtcbin has no ICE consent
// freshness, and a console that vanishes without closing (its browser
// killed, its network cut) sends no goodbye: it is judged by the answers it
// owes. Chromium sends nothing of its own accord that comes often enough:
// its RTCP reports stop some seven seconds after our video does (a still
// screen), and its SCTP heartbeats come every 30 s. What it must answer is
// what we send: each SCTP packet with DATA or a HEARTBEAT gets a SACK or
// HEARTBEAT ACK within a round trip, and our video its transport-wide
// feedback about ten times a second. The session sends statistics every
// second, so a live session always waits for something. No GStreamer here;
// not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace yvo::rtc {

class Liveness {
 public:
  // Far longer than any round trip, so a slow or briefly lossy link stays
  // within it, and short enough that the customer hears of a gone console
  // within about 15 s.
  static constexpr int64_t kSilenceNs = 10'000'000'000;

  // The console sent something (RTCP or SCTP).
  void Heard();
  // We sent something the console must answer.
  void Asked(int64_t nowNs);
  // We sent SCTP `packet`: one with DATA or a HEARTBEAT asks for an answer.
  void SentSctp(std::span<const uint8_t> packet, int64_t nowNs);

  // True once an answer has been owed for kSilenceNs with nothing heard.
  // Never before the console was first heard: until then, failing to
  // connect is the ICE agent's to tell.
  bool Vanished(int64_t nowNs) const;

 private:
  bool heard_ = false;
  std::optional<int64_t> owedSince_;  // our first packet unanswered since the console's last
};

// Whether SCTP `packet` carries a chunk the receiver must answer.
bool AsksForAnswer(std::span<const uint8_t> packet);

}  // namespace yvo::rtc
