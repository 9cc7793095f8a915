// The console's answer: whether it accepts our video, and the form the
// stack can take it in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yvo::rtc {

// True when the first "video" section of `answer` whose mid is `mid` is
// active (port not 0, neither "inactive" nor "sendonly") and maps H.264 at
// 90 kHz. An answer that does not parse gives false.
bool VideoAccepted(std::string_view answer, std::string_view mid);

// The answer to hand webrtcbin, given `leadMid`, the mid of the section
// that leads our offer's bundle group. webrtcbin 1.22 aborts the process (an
// assertion, not an error) when another section leads the answer's group.
// A console that rejects our video (port 0) does just that, since a
// rejected section leaves the group; so a rejected video section is said
// the way the stack takes the same refusal: inactive, with a port, back at
// the head of the group, and with the transport attributes of the section
// the answer put first where it has none of its own. Another answer whose
// group `leadMid` does not lead, or one that does not parse, is an error;
// the rest is returned as it is, for the stack to judge.
Result<std::string> PrepareAnswer(std::string_view answer, std::string_view leadMid);

}  // namespace yvo::rtc
