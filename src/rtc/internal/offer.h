// Text work on our own offer and on the broker's ICE server list, kept apart
// from the WebRTC stack so that it can be tested alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "transport/transport.h"

namespace yvo::rtc {

inline constexpr std::string_view kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028";

// The offer as the console must see it: the fmtp line of `payloadType`
// exactly kH264Fmtp (the stack may add sprop-parameter-sets), and the video
// section's msid lines naming `streamId` and `trackId` (the stack names the
// track after its transceiver).
std::string FixOffer(std::string_view sdp, int payloadType, std::string_view streamId, std::string_view trackId);

// The mid of every media section, in order.
std::vector<std::string> Mids(std::string_view sdp);

// The broker's servers in the stack's URI forms: "stun://host:port" and
// "turn(s)://user:pass@host:port?transport=...". The stack takes one STUN
// server: the first one listed wins. Other schemes ("stuns" too: the stack
// has no STUN over TLS) are skipped.
struct IceURIs {
  std::string stun;
  std::vector<std::string> turn;
};
IceURIs ToIceURIs(const std::vector<transport::ICEServer>& servers);

// True for a candidate line whose address is a multicast DNS name.
bool IsMDNSCandidate(std::string_view candidate);

// An error for a candidate line the ICE agent would take with a failed
// assertion of its own: a TCP candidate without its "tcptype".
Result<> CheckCandidate(std::string_view candidate);

}  // namespace yvo::rtc
