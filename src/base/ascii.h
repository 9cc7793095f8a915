// ASCII case folding, for protocol words (header names, schemes, answers)
// whose case does not matter. Unlike std::tolower it ignores the locale and
// leaves every byte above 0x7F alone, so UTF-8 text passes through whole.
#pragma once

#include <string>
#include <string_view>

namespace yvo {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace yvo
