// The customer's way out on X11: a key combination, held for the session,
// that ends it as the End button does.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace yvo::overlay {

// As the customer reads it on screen.
inline constexpr const char* kEndKeysText = "Ctrl+Alt+Shift+E";

class X11EndKeys {
 public:
  // Grabs the combination on the whole display; onPress runs on a thread
  // of its own at each press and must not block. Empty when the display
  // can't be opened or another program holds the combination.
  static std::unique_ptr<X11EndKeys> Grab(std::function<void()> onPress, const std::string& display = "");
  // Lets the combination go.
  ~X11EndKeys();
  X11EndKeys(const X11EndKeys&) = delete;
  X11EndKeys& operator=(const X11EndKeys&) = delete;

 private:
  struct Impl;
  explicit X11EndKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::overlay
