// JSON helpers around nlohmann::json that never throw across our doors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace yvo {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects ParseObject takes; the object
// itself is the first level. Every message we read, from the broker, the
// console or the page, needs far less.
inline constexpr size_t kMaxJsonDepth = 64;

// The value when `text` is exactly one JSON object in valid UTF-8, with only
// white space around it, nested at most kMaxJsonDepth deep. Deeper text is
// refused before it is parsed, so no deep value is ever built: copying,
// comparing or encoding one would recurse once a level.
std::optional<Json> ParseObject(std::string_view text);

// Compact encoding with sorted keys; invalid UTF-8 in strings is replaced.
std::string Encode(const Json& v);

// Typed reads of one member: empty when missing; `bad` is set when the member
// is present with another type (a null counts as missing).
std::optional<std::string> StringMember(const Json& obj, const char* key, bool* bad);
std::optional<int64_t> IntMember(const Json& obj, const char* key, bool* bad);
std::optional<bool> BoolMember(const Json& obj, const char* key, bool* bad);

}  // namespace yvo
