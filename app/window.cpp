#include "app/window.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "app/console.h"
#include "app/hooks.h"
#include "app/startup.h"
#include "appui/gtk_host.h"

namespace yvo::app {
namespace {

constexpr auto kResultWait = std::chrono::seconds(3);

void tracePage(const std::string& type) { std::cerr << "page: " + type + "\n"; }

}  // namespace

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
