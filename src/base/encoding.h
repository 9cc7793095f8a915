// Base64 (standard, padded) and base64url (no padding, strict) codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yvo {

using Bytes = std::vector<uint8_t>;

std::string Base64Std(const void* data, size_t n);
std::string Base64Url(const void* data, size_t n);
inline std::string Base64Url(const Bytes& b) { return Base64Url(b.data(), b.size()); }

// Strict base64url without padding: only A–Z a–z 0–9 - _, no "=", not empty,
// a length that can occur, and zero leftover bits in the last character.
std::optional<Bytes> DecodeBase64Url(std::string_view text);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(const void* a, size_t na, const void* b, size_t nb);

}  // namespace yvo
