#include "app/window.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "app/console.h"
#include "app/hooks.h"
#include "app/outcome.h"
#include "app/startup.h"
#include "appui/gtk_host.h"
#include "session/session.h"

namespace yvo::app {
namespace {

constexpr auto kResultWait = std::chrono::seconds(3);
constexpr auto kHandOverClose = std::chrono::seconds(4);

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

// The last screen: it stays until the window closes.
void finish(window& w, bool hasPage, const Result<>& result, const std::string& message) {
  w.Ended(message);
  if (!hasPage) {
    w.Message("Varnelle", message);
    w.Close();
  }
  if (!result && Is(result.error(), session::ErrHandedOver)) {
    Timer later(kHandOverClose);
    if (Select(On(w.Done()), On(later.Fired())) == 1) w.Close();
  }
  (void)Wait(Context::Background(), w.Done());  // a background context never ends: no error
}

void tracePage(const std::string& type) { std::cerr << "page: " + type + "\n"; }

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
    if (o.exit) {
      finish(*w, page != nullptr, *result, o.message);
      return 0;
    }
    if (page && (*result || Is(result->error(), ErrCanceled))) {
      w->Ended(o.message);
    } else {
      w->ShowCodeEntry(o.message);
    }
  }
}

int runGUI(const session::Config& cfg, bool joinNow) {
  std::string title = "Varnelle — Halvorn";
  if (!hooks().devWarning.empty()) title += " (DEVELOPMENT BUILD)";
  Chan<int> status(1);
  Signal finished;
  auto work = [cfg = std::optional(cfg), joinNow, status, finished](std::shared_ptr<appui::App> app) mutable {
    status.TrySend(runWindow(app, app, std::move(*cfg), joinNow));
    // What the session held (the overlay's X connection among it) goes here,
    // before the main thread may exit: X closing a display on this thread
    // then would race with libX11's own exit.
    cfg.reset();
    app->Close();
    app.reset();  // the window's App ends here, not during the process's exit
    finished.Fire();
  };
  auto ran = appui::RunGtk(title, cfg.Desktop ? cfg.Desktop : permissions::X11Desktop(), std::move(work),
                           hooks().devWarning.empty() ? appui::PageTrace() : tracePage);
  if (!ran) {
    std::cerr << ran.error().Text() + "; using the terminal instead.\n";
    return runConsole(cfg);
  }
  // The window's end action, run before RunGtk returned, cancelled the
  // session, which killed the technician's command window on this thread.
  // The rest of the teardown (the last words to Halvorn, the transport's
  // stop) may hang on the network: it gets this long.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kResultWait);
  auto got = status.Recv(ctx);
  (void)Wait(ctx, finished);
  return got && *got ? **got : 0;
}

void installWindow() {
  gui = runGUI;
  messageBoxFatal = appui::FatalAlert;
}

}  // namespace yvo::app
