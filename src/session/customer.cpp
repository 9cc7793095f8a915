// The customer's actions during the live session, first match wins: a chat
// line, a file to send, a pause or resume.
#include "session/live.h"

namespace yvo::session {

void liveLoop::onCustomer(const UIEvent& e) {
  if (!e.Chat.empty()) {
    handler_->CustomerChat(e.Chat);
  } else if (!e.SendFile.empty()) {
    if (hasFiles_ && r_.has("files")) handler_->OfferFile(e.SendFile);
  } else if (e.Pause != 0) {
    setPaused(e.Pause > 0);
  }
}

void liveLoop::setPaused(bool paused) {
  if (r_.live.paused.exchange(paused) == paused) return;
  if (paused) {
    handler_->ReleaseInput();
    r_.audit("share_paused");
    r_.status("Sharing is paused. Your technician can't see or control your screen until you press Resume.");
  } else {
    r_.audit("share_resumed");
    r_.status("Your screen is being shared with " + r_.techName +
              " from Halvorn. Close this window to end the session.");
  }
  if (r_.cfg.Notify) r_.cfg.Notify->SharingPaused(paused);
  r_.live.poke();
}

}  // namespace yvo::session
