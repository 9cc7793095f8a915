// The shapes token fields must have, and the safe-text test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace yvo::grant::internal {

// "^[a-z0-9][a-z0-9-]{0,31}$"
bool IsKid(std::string_view s);

// Matches "^[A-Za-z0-9_-]{min,max}$".
bool IsIdText(std::string_view s, size_t min, size_t max);

// The safe-text test: 1 to `limit` UTF-16 code units, no white space at either
// end, and no control, line-separator or bidirectional-override characters.
bool SafeText(std::string_view s, size_t limit);

}  // namespace yvo::grant::internal
