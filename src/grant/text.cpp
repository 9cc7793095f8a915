/*
 * Checks text from left to right and refuses it at the first character that breaks a rule. IsKid
 * and IsIdText compare single ASCII bytes, while SafeText walks whole code points.
 */
#include "grant/internal/text.h"

#include "base/utf8.h"

namespace yvo::grant::internal {

namespace {

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool Unsafe(int32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

bool IsKid(std::string_view s) {
  if (s.empty() || s.size() > 32 || !LowerOrDigit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!LowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool IsIdText(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool SafeText(std::string_view s, size_t limit) {
  size_t units = 0;
  int32_t first = -1;
  int32_t last = -1;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = NextCodePoint(s, i);
    if (cp < 0 || Unsafe(cp)) return false;
    if (first < 0) first = cp;
    last = cp;
    // Code points from U+10000 up take two UTF-16 units, so 40 of them fill a limit of 80.
    units += cp >= 0x10000 ? 2 : 1;
    if (units > limit) return false;
  }
  // Empty text leaves units at 0 and both ends at -1, so the count is tested before the ends.
  return units >= 1 && !IsSpace(first) && !IsSpace(last);
}

}  // namespace yvo::grant::internal
