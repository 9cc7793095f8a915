#include "base/json.h"

namespace yvo {
namespace {

// Whether the arrays and objects of `text` nest at most `limit` deep,
// counting brackets outside strings in one pass. Text that is not JSON may
// pass; the parser refuses it.
bool nestedWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      if (depth-- == 0) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> ParseObject(std::string_view text) {
  // The parser skips a leading byte order mark and stops at a NUL byte as if
  // the text ended there; neither is white space, so both are refused.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!nestedWithin(text, kMaxJsonDepth)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

std::string Encode(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

const Json* Member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> StringMember(const Json& obj, const char* key, bool* bad) {
  const Json* m = Member(obj, key);
  if (!m) return std::nullopt;
  if (!m->is_string()) {
    *bad = true;
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::optional<int64_t> IntMember(const Json& obj, const char* key, bool* bad) {
  const Json* m = Member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  } else if (m->is_number_integer()) {
    return m->get<int64_t>();
  }
  *bad = true;
  return std::nullopt;
}

std::optional<bool> BoolMember(const Json& obj, const char* key, bool* bad) {
  const Json* m = Member(obj, key);
  if (!m) return std::nullopt;
  if (!m->is_boolean()) {
    *bad = true;
    return std::nullopt;
  }
  return m->get<bool>();
}

}  // namespace yvo
