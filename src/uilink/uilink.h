// The administrator copy's window without a toolkit as root: the copy run
// as root drives a window that a process of the customer's shows, over a
// socket the customer's copy handed it at the start (the front end's
// contract, session/ui.h, carried across). Either side going ends the link.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "appui/app.h"
#include "base/fd.h"
#include "permissions/readiness.h"

namespace yvo::uilink {

// The root side: a Window whose every question, screen and line is shown by
// the customer's process. What comes back is taken as the customer's word
// only where the customer could give it: an answer to a question this side
// asked (a consent grants only what was offered), ending or pausing the
// session, chat, a file to send, and the folder for received files. Codes
// are never taken (this copy runs one session), nor files by path: a file
// comes open, opened by the customer's side, so this copy reads only what
// the customer could.
class RemoteWindow : public appui::Window, public appui::PageApp, public session::QuestionTracker {
 public:
  ~RemoteWindow() override = default;

  // The customer's folder for received files, once the window said which:
  // a folder owned by the customer, open (close-on-exec); invalid when
  // none came within `wait`, or the one that came isn't the customer's.
  virtual Fd Downloads(const Context& ctx, Duration wait) = 0;
};

// Takes over `link` (a connected SOCK_SEQPACKET socket whose peer runs as
// `customer`) and starts reading it. `desktop` answers EnsureReady here:
// the set-up screen has nothing to show on a desktop where this copy runs.
std::shared_ptr<RemoteWindow> Open(Fd link, uid_t customer, std::shared_ptr<permissions::Desktop> desktop);

// The customer's side: shows on `window` (and `page`, which may be null)
// what the administrator copy sends, and sends back the customer's answers
// and actions (a file to send goes open, opened here), until the copy has gone (its end screen stays) or the window
// has closed (the copy then ends its session). Starts by handing over
// `downloads`, created here when missing. Blocks; returns when either side
// has gone.
void Serve(std::shared_ptr<appui::Window> window, std::shared_ptr<appui::PageApp> page, Fd link,
           const std::string& downloads);

}  // namespace yvo::uilink
