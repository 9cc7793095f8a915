// What the desktop must allow before a session can go live: seeing the
// screen and injecting input. Every operation may be called from any thread
// and returns quickly.
#pragma once

#include <memory>

namespace yvo::permissions {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Whether the screen can be read now, without prompting.
  virtual bool ScreenGranted() = 0;
  // Whether input can be injected now, without prompting.
  virtual bool ControlGranted() = 0;
  // Ask the system to prompt the customer; the answer arrives through the checks.
  virtual void RequestScreen() = 0;
  virtual void RequestControl() = 0;
  // Open the system setting where the customer grants the permission.
  virtual void OpenScreenSettings() = 0;
  virtual void OpenControlSettings() = 0;
};

// The X11 desktop of $DISPLAY: the screen is granted when the display opens
// and a pixel of it can be read, control when it has the XTEST extension.
// X11 has neither prompts nor settings panes, so requests and opens do nothing.
std::shared_ptr<Desktop> X11Desktop();

}  // namespace yvo::permissions
