/*
 * Turns bytes into Base64 text and back, and compares byte strings without stopping at the first
 * difference. Both encoders share one routine and differ in alphabet and padding. The decoder
 * reads the unpadded URL form and, for non-empty data, accepts just the spelling that the URL
 * encoder gives.
 */
#include "base/encoding.h"

namespace yvo {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(const uint8_t* p, size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t rest = n - i;
  // One byte left over gives two characters, two give three, with zero bits filling the last: 0x01
  // becomes "AQ", or "AQ==" when padded.
  if (rest > 0) {
    uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Std(const void* data, size_t n) {
  return Encode(static_cast<const uint8_t*>(data), n, kStd, true);
}

std::string Base64Url(const void* data, size_t n) {
  return Encode(static_cast<const uint8_t*>(data), n, kUrl, false);
}

std::optional<Bytes> DecodeBase64Url(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = UrlValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps just the bits not yet written out. "AQ" yields 0x01 and leaves 0000; "AR" yields the
      // same byte but leaves 0001, so it is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // leftover bits must be zero
  return out;
}

bool ConstantTimeEqual(const void* a, size_t na, const void* b, size_t nb) {
  if (na != nb) return false;
  auto* pa = static_cast<const volatile uint8_t*>(a);
  auto* pb = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  // Without an early exit the time depends on the length, not on where the bytes differ; volatile
  // keeps the compiler from cutting the reads short.
  for (size_t i = 0; i < na; ++i) diff |= pa[i] ^ pb[i];
  return diff == 0;
}

}  // namespace yvo
