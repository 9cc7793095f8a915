// Text helpers of the grant package: UTF-8 walking, white space as the
// Unicode White_Space property, and the shapes token fields must have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace yvo::grant::internal {

// The code point starting at s[i], advancing i. Invalid or truncated
// sequences (overlong forms, surrogates, above U+10FFFF) give -1 and advance
// by one byte.
int32_t NextCodePoint(std::string_view s, size_t& i);

bool ValidUtf8(std::string_view s);

// Tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the other Unicode white space.
bool IsSpace(int32_t cp);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// "^[a-z0-9][a-z0-9-]{0,31}$"
bool IsKid(std::string_view s);

// Matches "^[A-Za-z0-9_-]{min,max}$".
bool IsIdText(std::string_view s, size_t min, size_t max);

// The safe-text test: 1 to `limit` UTF-16 code units, no white space at either
// end, and no control, line-separator or bidirectional-override characters.
bool SafeText(std::string_view s, size_t limit);

}  // namespace yvo::grant::internal
