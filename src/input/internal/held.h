// What the technician holds down, and the wheel's remainder: the state every
// injector keeps so that ReleaseAll lets go of everything, as a person lets
// go of a combination. Not thread-safe: the injector's lock guards it.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace yvo::input {

// Positive: up and left.
struct WheelClicks {
  int up = 0;
  int left = 0;
};

class Held {
 public:
  void Button(int button, bool down);
  void Key(const std::string& name, bool down);
  // Whole wheel clicks for the console's amounts (up and left positive), the
  // rest kept for the next message.
  WheelClicks Wheel(int dx, int dy);
  // Empties the state: held key names with modifiers last, and buttons.
  std::pair<std::vector<std::string>, std::set<int>> TakeAll();

 private:
  std::set<int> buttons_;
  std::set<std::string> keys_;
  int wheelX_ = 0, wheelY_ = 0;  // pixels not yet scrolled as a whole click
};

// Printable Latin-1 characters have keysyms equal to their code points;
// every other character has the Unicode keysym form.
unsigned long KeysymFor(int cp);

// A fraction clamped to [0, 1]; NaN becomes 0.
double Clamp01(double f);

}  // namespace yvo::input
