/*
 * Decodes UTF-8 one code point at a time; validation and trimming are both loops over that
 * decoder. Callers must keep i below s.size(), as the lead byte is read unchecked. Every path
 * advances i, so the loops end even on garbage.
 */
#include "base/utf8.h"

namespace yvo {

int32_t NextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  // A sequence needs n + 1 bytes: with two bytes left, E2 82 (n = 2) is truncated because 2 <= 2.
  if (s.size() - i <= static_cast<size_t>(n)) {
    ++i;
    return -1;
  }
  for (int k = 1; k <= n; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += n + 1;
  return cp;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (NextCodePoint(s, i) < 0) return false;
  }
  return true;
}

bool IsSpace(int32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    // Invalid bytes decode to -1, which IsSpace rejects, so they stop the trim and are kept.
    if (!IsSpace(NextCodePoint(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // Trailing: walk forward and remember where the last non-space ended.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = NextCodePoint(s, i);
    if (!IsSpace(cp)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace yvo
