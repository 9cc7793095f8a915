#include "rtc/internal/negotiation.h"

#include "rtc/internal/offer.h"
#include "rtc/internal/sdpcheck.h"

namespace yvo::rtc {

void Negotiation::Offered(std::string offer) {
  MutexLock l(mu_);
  offer_ = std::move(offer);
}

Result<Negotiation::Answer> Negotiation::Answered(std::string_view answer) {
  MutexLock l(mu_);
  auto prepared = PrepareAnswer(answer, offer_);
  if (!prepared) return Fail(prepared.error());
  bundle_ = BundledMids(*prepared);
  return Answer{std::move(*prepared), ConsoleTransportMLine(answer, offer_)};
}

Result<unsigned> Negotiation::CandidateMLine(const transport::Candidate& c) {
  if (auto ok = CheckCandidate(c.Candidate); !ok) return Fail(ok.error());
  MutexLock l(mu_);
  return rtc::CandidateMLine(Mids(offer_), bundle_, c.SDPMid, c.SDPMLineIndex);
}

}  // namespace yvo::rtc
