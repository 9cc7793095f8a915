// The record every "ctl" and "ptr" message is decoded into, and the text
// clean-ups the handler applies to what the technician sends.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yvo::control {

// Keys a message leaves out keep their zero value; unknown keys are ignored.
struct ctlMsg {
  std::string T;
  double X = 0;
  double Y = 0;
  int64_t B = 0;
  bool Down = false;
  int64_t DX = 0;
  int64_t DY = 0;
  std::string Code;
  std::string Text;
  std::string Name;
  int64_t I = 0;
  std::string Mode;
  int64_t PID = 0;
  std::string Op;
  int64_t Seq = 0;
  bool Focus = false;
  std::vector<std::string> Features;
  std::vector<std::pair<double, double>> Pts;
};

// Empty when `data` is not one JSON object or a known key has a value of
// the wrong type.
std::optional<ctlMsg> decodeCtl(std::string_view data);

// At most 2,000 code points, without control characters (line feed and tab
// stay) and direction overrides. Invalid UTF-8 bytes become U+FFFD.
std::string cleanChat(std::string_view text);

// A process name fit for an activity line: cleaned, at most 60 code points,
// "unknown" when nothing is left.
std::string shortName(std::string_view name);

// Whether `s` is one of `names`.
bool oneOf(const std::string& s, std::initializer_list<const char*> names);

// Below 0 and not-a-number give 0, above 1 gives 1.
double clamp01(double v);

// Code points in `s`, an invalid byte counting as one.
int64_t codePoints(std::string_view s);

// Appends code point `cp` to `out` as UTF-8.
void appendUtf8(std::string& out, int32_t cp);

}  // namespace yvo::control
