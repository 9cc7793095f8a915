// The native shell on GTK 3 and WebKitGTK: one window holding the built-in
// page, and the few native services the bridge needs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appui/app.h"
#include "base/error.h"

namespace yvo::appui {

// Called with the type of each page message as it arrives (never its content).
using PageTrace = std::function<void(const std::string& type)>;

// Opens the window on the calling thread, which must be the process's main
// thread, and runs its loop until the window has closed: by its close
// button, Ctrl+Q, the page's "close" or the App's Close. `work` runs on a
// thread of its own with the window's App; this returns without waiting for
// it, so it must own whatever it uses. The process is never ended here.
// Fails at once when there is no display to open the window on.
Result<> RunGtk(const std::string& title, std::shared_ptr<permissions::Desktop> desktop,
                std::function<void(std::shared_ptr<App>)> work, PageTrace trace = {});

// A modal error alert titled "Varnelle" for when the agent cannot start;
// waits until the customer dismisses it. Does nothing without a display.
// Main thread only.
void FatalAlert(const std::string& message);

}  // namespace yvo::appui
