// The console's answer and candidates before they reach the stack: the
// checks and the rewrite that keep webrtcbin's assertions out of reach.
// The first byte picks the offer's lead mid, as offers lead with either.
#include <string_view>

#include "rtc/internal/offer.h"
#include "rtc/internal/sdpcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view lead = data[0] % 2 ? "video0" : "0";
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)yvo::rtc::Mids(text);
  (void)yvo::rtc::VideoAccepted(text, lead);
  if (auto prepared = yvo::rtc::PrepareAnswer(text, lead)) {
    // What goes to the stack must itself be an answer the checks accept.
    if (!yvo::rtc::PrepareAnswer(*prepared, lead)) __builtin_trap();
  }
  (void)yvo::rtc::IsMDNSCandidate(text);
  return 0;
}
