// What the desktop must allow before a session can go live: seeing the
// screen and injecting input. Every operation may be called from any thread
// and returns quickly.
#pragma once

#include <memory>
#include <string>

#include "portal/portal.h"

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

  // A session is about to need the screen and what `needs` says. A desktop
  // that asks anew for every session (the portal's question) forgets what
  // an earlier one had. Called before the checks.
  virtual void Begin(const portal::Needs& needs) { (void)needs; }
  // True where the system asks in a question of its own, one for the screen
  // and input together, rather than in a settings pane.
  virtual bool AsksInQuestion() { return false; }
  // Where it does, the question's words for what Begin said; may block for
  // a moment.
  virtual portal::Question Question() { return {}; }
  // Why the system's last question ended without the permission; empty
  // while none did. The next request clears it.
  virtual std::string Refusal() { return ""; }
};

// The X11 desktop of $DISPLAY: the screen is granted when the display opens
// and a pixel of it can be read, control when it has the XTEST extension.
// X11 has neither prompts nor settings panes, so requests and opens do nothing.
std::shared_ptr<Desktop> X11Desktop();

// The Wayland desktop: the desktop portal's one question covers the screen
// and, when the session needs it, remote input; the screen is granted once
// the customer shared it there.
// `opts` names the portal whose question's words it tells.
std::shared_ptr<Desktop> PortalDesktop(std::shared_ptr<portal::Sharing> sharing, portal::Options opts);

// What the customer does in the system's question, in its own words: the
// screen's step and, for a session with control, the control's.
struct Instructions {
  std::string screen;
  std::string control;
};
Instructions InstructionsFor(const portal::Question& q);

}  // namespace yvo::permissions
