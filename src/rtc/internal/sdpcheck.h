// Whether the console's answer accepts our video.
#pragma once

#include <string_view>

namespace yvo::rtc {

// True when the first "video" section of `answer` whose mid is `mid` is
// active (port not 0, neither "inactive" nor "sendonly") and maps H.264 at
// 90 kHz. An answer that does not parse gives false.
bool VideoAccepted(std::string_view answer, std::string_view mid);

}  // namespace yvo::rtc
