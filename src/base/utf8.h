// UTF-8 walking and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace yvo {

// The code point starting at s[i], advancing i. Invalid or truncated
// sequences (overlong forms, surrogates, above U+10FFFF) give -1 and advance
// by one byte.
int32_t NextCodePoint(std::string_view s, size_t& i);

bool ValidUtf8(std::string_view s);

// Tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the other Unicode white space.
bool IsSpace(int32_t cp);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace yvo
