// The X11 injector: the technician's pointer, button, wheel, key and text
// requests as XTest events on the customer's X display.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "input/injector.h"

namespace yvo::input {

// Returned by every operation while the display can't be opened or lacks XTEST.
inline const Error ErrNoXTest{"the X display can't be controlled (no XTEST)"};

// True when the display opens and has the XTEST extension. display: an X
// display name such as ":1"; empty means $DISPLAY. Blocks for one connection.
bool XTestAvailable(const std::string& display = "");

// Any thread may call any operation; calls are serialised. The display is
// opened on first use and again after the server connection was lost.
class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(std::string display = "");
  // Releases what is held and gives the keycodes used for typing their
  // empty mapping back.
  ~XTestInjector() override;
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  // Puts the pointer at a fraction of `r` (clamped to 0..1); fraction 1 is the
  // last pixel column and row.
  Result<> Move(const Rect& r, double xFrac, double yFrac) override;
  // 0 left, 1 middle, 2 right; other numbers do nothing.
  Result<> Button(int button, bool down) override;
  // Scrolls by -dy/3 and -dx/3 pixels: one wheel click per 40 pixels, the
  // rest carried over to the next call.
  Result<> Wheel(int dx, int dy) override;
  // "unknown key" for a name without a key code.
  Result<> Key(const std::string& name, bool down) override;
  // Types CleanText(text): a line feed as Return, every other character
  // through a spare keycode remapped to its keysym.
  Result<> Text(const std::string& text) override;
  // Releases every held key (modifiers last) and button.
  void ReleaseAll() override;

  // The click count of the current press series. X clients derive double
  // clicks from event times themselves, so this is not sent with events.
  int ClickCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::input
