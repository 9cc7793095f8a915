#include "input/internal/held.h"

#include <algorithm>

#include "input/internal/linux_keys.h"

namespace yvo::input {
namespace {

constexpr int kPixelsPerWheelClick = 40;
// A fast flick of a wheel gives a few dozen clicks; a larger amount in one
// message would flood the desktop with millions of events.
constexpr int kMaxWheelClicks = 50;

int takeClicks(int& pending) {
  const int clicks = pending / kPixelsPerWheelClick;
  pending -= clicks * kPixelsPerWheelClick;
  return std::clamp(clicks, -kMaxWheelClicks, kMaxWheelClicks);
}

}  // namespace

void Held::Button(int button, bool down) {
  if (down)
    buttons_.insert(button);
  else
    buttons_.erase(button);
}

void Held::Key(const std::string& name, bool down) {
  if (down)
    keys_.insert(name);
  else
    keys_.erase(name);
}

WheelClicks Held::Wheel(int dx, int dy) {
  // Positive amounts scroll up and left, as a macOS scroll event's would.
  wheelY_ += -(dy / 3);
  wheelX_ += -(dx / 3);
  return {.up = takeClicks(wheelY_), .left = takeClicks(wheelX_)};
}

std::pair<std::vector<std::string>, std::set<int>> Held::TakeAll() {
  std::vector<std::string> order;
  for (bool modifiers : {false, true})
    for (const std::string& k : keys_)
      if (linuxMods.contains(k) == modifiers) order.push_back(k);
  keys_.clear();
  return {order, std::exchange(buttons_, {})};
}

unsigned long KeysymFor(int cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return (unsigned long)(cp);
  return 0x01000000ul | (unsigned long)(cp);
}

double Clamp01(double f) { return f > 0 ? (f < 1 ? f : 1) : 0; }

}  // namespace yvo::input
