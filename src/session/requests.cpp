// In-session requests: one more permission, a resume ticket, a restart and
// the administrator relaunch. They run on threads of their own and reach the
// live loop only through its queues.
#include "session/internal/live.h"

namespace yvo::session {

void liveSession::askPerm(const Context& ctx, const std::string& perm, Chan<permResult> results) {
  permResult res{.perm = perm};
  auto [askCtx, cancel] = WithTimeout(ctx, hk.times.permAsk);
  res.allow = cfg.Notify->AskPerm(askCtx, techName, perm).value_or(false);
  cancel();
  // An administrator copy already has the rights: the customer's yes is enough.
  if (res.allow && perm == "elevate" && !cfg.Elevated) {
    auto h = elevate(ctx);
    if (h) {
      res.then = std::move(*h);
    } else {
      res.allow = false;
      res.err = h.error();
    }
  }
  (void)results.Send(ctx, std::move(res));
}

Result<std::string> liveSession::requestResume(const Context& ctx, const std::string& purpose) {
  resumeReq req{.purpose = purpose};
  Chan<resumeReply> reply = req.reply;
  if (auto handed = resumeCh.Send(ctx, std::move(req)); !handed) return Fail(handed.error());
  Timer limit(hk.times.resumeWait);
  Result<std::string> out = Fail("Halvorn didn't answer");
  Select(reply.OnRecv([&](std::optional<resumeReply> r) {
           if (r && r->err) {
             out = Fail(*r->err);
           } else if (r) {
             out = r->ticket;
           }
         }),
         On(ctx.Done(), [&] { out = Fail(*ctx.Err()); }), On(limit.Fired()));
  return out;
}

namespace {

// A normal restart only: Linux has no Safe Mode, and the control handler
// refuses those modes before anyone is asked.
const char* const kRestartQuestion =
    "Restart your computer now?\n\nSave anything you're working on first. Varnelle will reconnect after you "
    "sign in again.";

}  // namespace

Result<> liveSession::Reboot(const Context& ctx, const std::string& mode) {
  const Platform& p = cfg.Platform;
  if (!p.PrepareResume || !p.Restart) return Fail("restarting isn't supported on this computer yet");
  if (!cfg.Notify || !cfg.Notify->Confirm(ctx, "Restart computer", kRestartQuestion)) {
    return Fail("the customer chose not to restart");
  }
  auto ticket = requestResume(ctx, "reboot");
  if (!ticket) return Fail(ticket.error());
  if (auto prepared = p.PrepareResume(*ticket, mode); !prepared) return prepared;
  broker.audit("reboot", {{"mode", mode}});
  handover h{"rebooting", [p]() -> Result<> {
               if (auto restarted = p.Restart(); !restarted) {
                 if (p.CancelResume) p.CancelResume();
                 return restarted;
               }
               return Fail(ErrRebooting);
             }};
  Result<> handed = handoverCh.Send(ctx, std::move(h));
  if (!handed && p.CancelResume) p.CancelResume();  // the session ended first: no restart comes
  return handed;
}

Result<handover> liveSession::elevate(const Context& ctx) {
  // Only reachable with the hook, as "elevate" is otherwise not supported.
  if (!cfg.Platform.RelaunchElevated) return Fail("elevation isn't supported on this computer");
  auto ticket = requestResume(ctx, "elevate");
  if (!ticket) return Fail(ticket.error());
  if (auto started = cfg.Platform.RelaunchElevated(ctx, *ticket); !started) return Fail(started.error());
  broker.audit("elevated");
  return handover{"elevating", []() -> Result<> { return Fail(ErrHandedOver); }};
}

}  // namespace yvo::session
