// The console's answer: whether it accepts our video, and the form the
// stack can take it in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yvo::rtc {

// True when the first "video" section of `answer` whose mid is `mid` is
// active (port not 0, neither "inactive" nor "sendonly") and maps H.264 at
// 90 kHz. An answer that does not parse gives false.
bool VideoAccepted(std::string_view answer, std::string_view mid);

// The answer to hand webrtcbin, given our `offer`. webrtcbin 1.22 aborts
// the process (an assertion, not an error) on answers whose sections are
// not the offer's one for one, and when another section than the offer's
// lead (the first of its bundle group) leads the answer's group: such
// answers are errors. A console that rejects our video (port 0) leads with
// another section, since a rejected section leaves the group; so a
// rejected video section is said the way the stack takes the same refusal:
// inactive, with a port, back at the head of the group, on the transport
// of the section that led the group (the console's). An answer that does
// not parse is an error; the rest is returned as it is, for the stack to
// judge.
Result<std::string> PrepareAnswer(std::string_view answer, std::string_view offer);

// The index in our `offer` of the section that leads the console's own
// bundle group in `answer`, where that is not our lead: a console that
// rejected our lead has its transport there, and takes our candidates only
// when they name that section.
std::optional<unsigned> ConsoleTransportMLine(std::string_view answer, std::string_view offer);

// The mids of the answer's bundle group, its lead first; none without one.
std::vector<std::string> BundledMids(std::string_view answer);

// The m-line whose transport takes the console's candidate for the section
// at `mline` or with `mid` (the index wins when both are given), `offered`
// being our offer's mids and `bundle` the answer's group: a bundled
// section's candidates go to the group's lead, the one transport the stack
// keeps for them (whichever section the console's own transport is).
// An error for a mid the offer does not have.
Result<unsigned> CandidateMLine(const std::vector<std::string>& offered, const std::vector<std::string>& bundle,
                                const std::optional<std::string>& mid, std::optional<uint16_t> mline);

}  // namespace yvo::rtc
