#include "control/internal/fit.h"

#include <string>
#include <utility>

#include "transport/transport.h"

namespace yvo::control {
namespace {

// `n`, moved back to the start of the code point it falls in.
size_t CodePointStart(const std::string& s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

bool FitsOneMessage(const Json& msg) { return Encode(msg).size() <= transport::kMaxMessage; }

bool KeepWhatFits(Json& msg, const char* key) {
  if (FitsOneMessage(msg)) return true;
  Json items = std::exchange(msg[key], Json::array());
  size_t size = Encode(msg).size();
  for (Json& item : items) {
    size_t more = Encode(item).size() + (msg[key].empty() ? 0 : 1);  // and the comma before it
    if (size + more > transport::kMaxMessage) break;
    size += more;
    msg[key].push_back(std::move(item));
  }
  return false;
}

bool CutTextToFit(Json& msg, const char* key) {
  if (FitsOneMessage(msg)) return true;
  const std::string text = msg[key].get<std::string>();
  // The longest start that fits; escapes make its length unknown ahead.
  size_t fits = 0, fails = text.size();
  while (fails - fits > 1) {
    size_t mid = fits + (fails - fits) / 2;
    msg[key] = text.substr(0, CodePointStart(text, mid));
    (FitsOneMessage(msg) ? fits : fails) = mid;
  }
  msg[key] = text.substr(0, CodePointStart(text, fits));
  return false;
}

}  // namespace yvo::control
