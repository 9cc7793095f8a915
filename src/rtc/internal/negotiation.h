// Our offer and what the console's answer made of it, for the transport's
// threads: the answer the stack may take, the console's own transport, and
// where the console's candidates go.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "transport/transport.h"

namespace yvo::rtc {

class Negotiation {
 public:
  void Offered(std::string offer) YVO_EXCLUDES(mu_);

  struct Answer {
    std::string sdp;  // for the stack (PrepareAnswer)
    // The section of our offer whose transport is the console's, where
    // that is not our lead (ConsoleTransportMLine).
    std::optional<unsigned> consoleTransport;
  };
  // The answer checked against our offer; from now on the console's
  // candidates follow its bundle group.
  Result<Answer> Answered(std::string_view answer) YVO_EXCLUDES(mu_);

  // The m-line whose transport takes the console's candidate `c`
  // (CandidateMLine); an error for a candidate the stack cannot take
  // (CheckCandidate).
  Result<unsigned> CandidateMLine(const transport::Candidate& c) YVO_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string offer_ YVO_GUARDED_BY(mu_);
  std::vector<std::string> bundle_ YVO_GUARDED_BY(mu_);  // the answer's group, its lead first
};

}  // namespace yvo::rtc
