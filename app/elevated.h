// The administrator copy that pkexec starts: root's own environment, and
// its window shown by the customer's copy, which started it.
#pragma once

#include "session/config.h"

namespace yvo::app {

// Replaces the environment the copy was started with by root's own: of the
// session's it keeps only the display, its authority file and who started
// the copy, so that nothing the customer's session names (module and
// plugin folders, GTK and GIO settings, the session bus) is loaded or
// trusted by a process running as root. GLib then loads no GIO module.
void cleanRootEnvironment();

// Runs the one session of the administrator copy with its window on the
// customer's side of the socket on standard input, whose peer must run as
// PKEXEC_UID; received files go to the folder that side opened. Returns
// the exit status: 2 when the socket is not the customer's or there is no
// session to continue (`joinNow` false: it never takes a code).
int runElevatedWindow(session::Config cfg, bool joinNow);

}  // namespace yvo::app
