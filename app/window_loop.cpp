// The window's session loop, without the toolkit: the administrator copy
// runs it too, with its window in the customer's process.
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "app/hooks.h"
#include "app/outcome.h"
#include "app/startup.h"
#include "app/window.h"
#include "handover/platform.h"
#include "session/session.h"
#include "uilink/uilink.h"

namespace yvo::app {
namespace {

constexpr auto kHandOverClose = std::chrono::seconds(4);
constexpr auto kReapPoll = std::chrono::milliseconds(100);

// The next code typed, or none once the window has gone.
std::optional<std::string> nextCode(window& w) {
  std::optional<std::string> code;
  Select(w.Codes().OnRecv([&](std::optional<std::string> v) { code = std::move(v); }), On(w.Done()));
  return code;
}

// Runs one session on a thread of its own; none when the window went first
// (the session has then been cancelled and has returned).
std::optional<Result<>> runSession(window& w, const session::Config& cfg) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  w.OnEnd(cancel);
  endKeys keys = holdEndKeys(ctx, cancel, cfg.Elevated);
  w.EndKeys(keys.text);
  Chan<Result<>> done(1);
  std::jthread session([ctx, cfg, done]() mutable { done.TrySend(session::Run(ctx, std::move(cfg))); });
  std::optional<Result<>> result;
  const bool closed =
      Select(done.OnRecv([&](std::optional<Result<>> v) { result = std::move(v); }), On(w.Done())) == 1;
  cancel();
  w.OnEnd({});
  if (closed) return std::nullopt;  // joining the session thread waits for its result
  return result;
}

// Reaps the administrator copy, which ends once its link has; gives up
// when the window closes first.
void reap(window& w, pid_t pid) {
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    Timer poll(kReapPoll);
    if (Select(On(w.Done()), On(poll.Fired())) == 0) return;
  }
}

// The last screen: it stays until the window closes. After a hand-over to
// the administrator copy this window shows that copy's screens until it
// has gone.
void finish(std::shared_ptr<window> w, std::shared_ptr<appui::PageApp> page, const session::Config& cfg,
            const Result<>& result, const std::string& message) {
  const bool handedOver = !result && Is(result.error(), session::ErrHandedOver);
  if (handover::ElevatedCopy copy = handedOver ? handover::TakeElevatedCopy() : handover::ElevatedCopy{};
      copy.link.Valid()) {
    uilink::Serve(w, page, std::move(copy.link), cfg.FilesDir);
    reap(*w, copy.pid);
    (void)Wait(Context::Background(), w->Done());  // a background context never ends: no error
    return;
  }
  w->Ended(message);
  if (!page) {
    w->Message("Varnelle", message);
    w->Close();
  }
  if (handedOver) {
    Timer later(kHandOverClose);
    if (Select(On(w->Done()), On(later.Fired())) == 1) w->Close();
  }
  (void)Wait(Context::Background(), w->Done());  // a background context never ends: no error
}

}  // namespace

int runWindow(std::shared_ptr<window> w, std::shared_ptr<appui::PageApp> page, session::Config cfg,
              bool joinNow) {
  const std::string& dev = hooks().devWarning;
  if (page) {
    page->Version(cfg.Version);
    if (!dev.empty()) page->DevNotice(dev);
  }
  cfg.Notify = w;
  cfg.Consent = w;
  if (joinNow) {
    w->HideCodeEntry();
    w->Status("Connecting to Halvorn…");
  } else {
    w->ShowCodeEntry(dev.empty() ? "Only use Varnelle while you are talking to Halvorn." : dev);
  }
  for (bool first = true;; first = false) {
    if (!first || !joinNow) {
      std::optional<std::string> code = nextCode(*w);
      if (!code) return 0;
      // Only the first session may join with a ticket.
      cfg.Code = *code;
      cfg.Ticket.clear();
      cfg.Resume = false;
    }
    std::optional<Result<>> result = runSession(*w, cfg);
    if (!result) return 0;
    const Outcome o = outcome(*result);
    // The administrator copy runs the one session it was started for: a
    // new one needs a new password.
    if (cfg.Elevated) {
      w->Ended(o.message);
      return 0;
    }
    if (o.exit) {
      finish(w, page, cfg, *result, o.message);
      return 0;
    }
    if (page && (*result || Is(result->error(), ErrCanceled))) {
      w->Ended(o.message);
    } else {
      w->ShowCodeEntry(o.message);
    }
  }
}

}  // namespace yvo::app
