/*
 * Turns the result of a session into the last sentence the customer reads, with a flag that is
 * true only when the session carries on elsewhere: after a restart or in the administrator's
 * window. Known errors get wording of their own, and the rest show the error's text.
 */
#include "app/outcome.h"

#include "base/context.h"
#include "session/session.h"

namespace yvo::app {

std::string joinMessage(const std::string& code) {
  if (code == "in_use") return "This session is already connected on another computer.";
  if (code == "expired")
    return "That code has expired or was already used. Ask your technician for a new one.";
  if (code == "invalid") return "That code wasn't recognised. Please check it with your technician.";
  if (code == "rate_limited") return "Too many attempts. Please wait a few minutes and try again.";
  // Any code not listed above ends here, so a new one still gives a readable message.
  return "Halvorn's service isn't available right now. Please try again shortly.";
}

Outcome outcome(const Result<>& result) {
  const std::string ended = "Session ended. Halvorn can no longer see your screen.";
  if (result) return {ended, false};
  const Error& err = result.error();
  if (Is(err, session::ErrDeclined)) return {"You declined. Nothing was shared.", false};
  if (Is(err, session::ErrRebooting)) {
    return {"Your computer is restarting. Varnelle will reconnect after you sign in.", true};
  }
  if (Is(err, session::ErrHandedOver))
    return {"Varnelle is continuing as administrator in a new window.", true};
  if (auto* join = As<session::JoinError>(err)) return {joinMessage(join->Code), false};
  // Cancelling, as Ctrl+C does, reads like a normal end.
  if (Is(err, ErrCanceled)) return {ended, false};
  return {"The session stopped: " + err.Text(), false};
}

}  // namespace yvo::app
