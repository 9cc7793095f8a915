// The console's answer and candidates before they reach the stack: the
// checks and the rewrite that keep webrtcbin's assertions out of reach.
// The first byte picks one of two offers: video first, or data first.
#include <string_view>

#include "rtc/internal/offer.h"
#include "rtc/internal/sdpcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string_view kVideoFirst =
      "v=0\r\na=group:BUNDLE video0 application1\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  static const std::string_view kDataFirst =
      "v=0\r\na=group:BUNDLE 0 1\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:1\r\n";
  const std::string_view offer = data[0] % 2 ? kVideoFirst : kDataFirst;
  const std::string_view lead = data[0] % 2 ? "video0" : "0";
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)yvo::rtc::Mids(text);
  (void)yvo::rtc::VideoAccepted(text, lead);
  if (auto prepared = yvo::rtc::PrepareAnswer(text, offer)) {
    // What goes to the stack must itself be an answer the checks accept.
    if (!yvo::rtc::PrepareAnswer(*prepared, offer)) __builtin_trap();
    (void)yvo::rtc::BundledMids(*prepared);
  }
  (void)yvo::rtc::IsMDNSCandidate(text);
  return 0;
}
