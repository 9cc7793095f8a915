#include "control/internal/msg.h"

#include <cctype>
#include <cmath>

#include "base/json.h"
#include "base/utf8.h"

namespace yvo::control {

namespace {

// A member set to null counts as absent, so the readers below leave the default in place for both.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent member leaves `out` as it was; only a value of another type sets `bad`, which is never
// cleared here.
void readDouble(const Json& obj, const char* key, double& out, bool& bad) {
  const Json* m = member(obj, key);
  if (!m) return;
  if (!m->is_number()) {
    bad = true;
    return;
  }
  out = m->get<double>();
}

// An empty optional keeps the field's default, so the caller's struct must be initialised first.
template <class T>
void read(std::optional<T> v, T& out) {
  if (v) out = std::move(*v);
}

void readFeatures(const Json& obj, std::vector<std::string>& out, bool& bad) {
  const Json* m = member(obj, "features");
  if (!m) return;
  if (!m->is_array()) {
    bad = true;
    return;
  }
  for (const Json& f : *m) {
    // A null element still takes its place in the list, as an empty string.
    if (f.is_null()) {
      out.emplace_back();
    } else if (f.is_string()) {
      out.push_back(f.get<std::string>());
    } else {
      bad = true;
      return;
    }
  }
}

// Each point is an array of two numbers; extra members are ignored and
// missing ones are 0, as a fixed-size pair decodes.
void readPoints(const Json& obj, std::vector<std::pair<double, double>>& out, bool& bad) {
  const Json* m = member(obj, "pts");
  if (!m) return;
  if (!m->is_array()) {
    bad = true;
    return;
  }
  out.reserve(m->size());
  for (const Json& p : *m) {
    // Starts at zero so that short or null points need no special case: [5] gives (5, 0), null
    // gives (0, 0) and [1, 2, 3] gives (1, 2).
    double xy[2] = {0, 0};
    if (!p.is_null()) {
      if (!p.is_array()) {
        bad = true;
        return;
      }
      for (size_t k = 0; k < p.size() && k < 2; ++k) {
        if (p[k].is_null()) continue;
        if (!p[k].is_number()) {
          bad = true;
          return;
        }
        xy[k] = p[k].get<double>();
      }
    }
    out.emplace_back(xy[0], xy[1]);
  }
}

// Drops control characters except newline and tab, and the marks that embed, override or isolate
// text direction, which could make a text read differently from what it holds. A carriage return
// goes too, so CR LF becomes a plain newline.
bool removedFromChat(int32_t cp) {
  return (cp < 32 && cp != '\n' && cp != '\t') || (cp >= 127 && cp <= 159) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::optional<ctlMsg> decodeCtl(std::string_view data) {
  std::optional<Json> obj = ParseObject(data);
  if (!obj) return std::nullopt;
  ctlMsg m;
  bool bad = false;
  read(StringMember(*obj, "t", &bad), m.T);
  readDouble(*obj, "x", m.X, bad);
  readDouble(*obj, "y", m.Y, bad);
  read(IntMember(*obj, "b", &bad), m.B);
  read(BoolMember(*obj, "down", &bad), m.Down);
  read(IntMember(*obj, "dx", &bad), m.DX);
  read(IntMember(*obj, "dy", &bad), m.DY);
  read(StringMember(*obj, "code", &bad), m.Code);
  read(StringMember(*obj, "text", &bad), m.Text);
  read(StringMember(*obj, "name", &bad), m.Name);
  read(IntMember(*obj, "i", &bad), m.I);
  read(StringMember(*obj, "mode", &bad), m.Mode);
  read(IntMember(*obj, "pid", &bad), m.PID);
  read(StringMember(*obj, "op", &bad), m.Op);
  read(IntMember(*obj, "seq", &bad), m.Seq);
  read(BoolMember(*obj, "focus", &bad), m.Focus);
  readFeatures(*obj, m.Features, bad);
  readPoints(*obj, m.Pts, bad);
  if (bad) return std::nullopt;
  return m;
}

// The lead byte carries the top bits and each following byte six more: U+20AC is below 0x10000 and
// becomes E2 82 AC. A negative value, the decoder's sign for invalid input, is written as U+FFFD.
void appendUtf8(std::string& out, int32_t cp) {
  if (cp < 0) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string cleanChat(std::string_view text) {
  std::string out;
  size_t i = 0;
  // The limit counts code points read, not kept: removed ones use it up as well.
  for (int n = 0; n < 2000 && i < text.size(); ++n) {
    int32_t cp = NextCodePoint(text, i);
    // Must come before the removal test, which would take a negative value for a control character
    // and drop it.
    if (cp < 0) cp = 0xFFFD;
    if (!removedFromChat(cp)) appendUtf8(out, cp);
  }
  return out;
}

std::string shortName(std::string_view name) {
  std::string cleaned = cleanChat(name);
  size_t i = 0;
  // Each call moves `i` past one code point, so after at most 60 of them it is a byte offset
  // between two characters and a valid place to cut.
  for (int n = 0; n < 60 && i < cleaned.size(); ++n) NextCodePoint(cleaned, i);
  cleaned.resize(i);
  return cleaned.empty() ? "unknown" : cleaned;
}

bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (s == n) return true;
  }
  return false;
}

double clamp01(double v) {
  // NaN needs its own test: it compares false with both limits and would be returned unchanged.
  if (std::isnan(v) || v < 0) return 0;
  return v > 1 ? 1 : v;
}

int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) NextCodePoint(s, i);
  return n;
}

}  // namespace yvo::control
