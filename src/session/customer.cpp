// The customer's actions during the live session, first match wins: a chat
// line, a file to send, a pause or resume.
#include "session/internal/live.h"

namespace yvo::session {

void liveLoop::onCustomer(const UIEvent& e) {
  if (!e.Chat.empty()) {
    handler_->CustomerChat(e.Chat);
  } else if (!e.SendFile.empty()) {
    if (!s_.cfg.FilesDir.empty() && s_.has("files")) handler_->OfferFile(e.SendFile, e.SendFileOpen);
  } else if (e.Pause != 0) {
    setPaused(e.Pause > 0);
  }
}

void liveLoop::setPaused(bool paused) {
  if (s_.live.SetPaused(paused) == paused) return;
  s_.sharing.Set(!paused);
  if (paused) {
    handler_->ReleaseInput();
    s_.broker.audit("share_paused");
    s_.status("Sharing is paused. Your technician can't see or control your screen until you press Resume.");
  } else {
    s_.broker.audit("share_resumed");
    s_.status("Your screen is being shared with " + s_.techName +
              " from Halvorn. Close this window to end the session.");
  }
  if (s_.cfg.Notify) s_.cfg.Notify->SharingPaused(paused);
  present(!paused);
}

}  // namespace yvo::session
