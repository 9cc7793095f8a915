// The window front end: the built-in page in a window, one session at a
// time, the code entry again after each.
#pragma once

#include <memory>
#include <string>

#include "appui/app.h"
#include "session/config.h"

namespace yvo::app {

// What the front end needs of its window; the bridge's App is one.
using window = appui::Window;

// Opens the window and runs sessions until it closes; returns the exit
// status (0). Main thread only. Without a display it says so on standard
// error and runs the console front end instead.
int runGUI(const session::Config& cfg, bool joinNow);

// The session loop of the window; `page` (may be null) gets the version and
// the development notice. Returns 0 once the window has gone, or, in the
// administrator copy, once its one session has ended. After a hand-over to
// the administrator copy it shows that copy's window until either goes.
int runWindow(std::shared_ptr<window> w, std::shared_ptr<appui::PageApp> page, session::Config cfg,
              bool joinNow);

// Makes start-up choose the window front end and its fatal alert.
void installWindow();

}  // namespace yvo::app
