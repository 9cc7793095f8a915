// The computer's hand-over hooks on a Linux desktop: coming back after a
// restart through the customer's autostart folder, the restart itself
// through logind, and the administrator copy through pkexec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "session/config.h"

namespace yvo::app {

// What the hooks ask of the system, replaceable in tests.
struct systemCalls {
  // Asks logind to restart the computer; the system may ask the customer
  // for a password first. An error when refused or not possible. Empty
  // where logind does not run.
  std::function<Result<>()> reboot;
  // Starts argv as the administrator, with `input` as its standard input;
  // the system asks for their password. Empty where that is not possible.
  // The process is the caller's to reap.
  std::function<Result<pid_t>(const std::vector<std::string>& argv, int input)> startAsRoot;
  // How long the administrator copy may take to start (the password included).
  std::chrono::milliseconds elevateLimit{std::chrono::minutes(2)};
  // The administrator copy's program, which has no window of its own: the
  // customer's copy shows it.
  std::string elevatedProgram;
};

// logind over the system bus where it runs; pkexec on an X11 desktop, where a copy run
// as root can open the customer's display (not on Wayland).
systemCalls realSystem();

// A startAsRoot that runs argv through `program` (pkexec, or a development
// stand-in for it, given the same arguments); empty where a copy run as
// root could not open the customer's display.
std::function<Result<pid_t>(const std::vector<std::string>& argv, int input)> startAsRootWith(
    const std::string& program);

// The hooks for this program (`self`, its absolute path). PrepareResume
// takes mode "normal" only: Linux has no Safe Mode.
// A Wayland desktop session: the screen, input and clipboard go through the
// desktop portal, and X11 sees only the programs that run on Xwayland.
bool waylandSession();

session::Platform linuxPlatform(const std::string& self, systemCalls sys);

// The administrator copy that took the session over, once RelaunchElevated
// has succeeded: the customer's end of the socket to it, through which the
// window front end shows its window (invalid before), and its process,
// this one's to reap.
struct elevatedCopy {
  Fd link;
  pid_t pid = 0;
};
elevatedCopy takeElevatedCopy();

// The autostart entry that starts `self` with the ticket file after the
// customer signs in again (its content; exposed for tests).
Result<std::string> resumeEntry(const std::string& self, const std::string& ticketFile);

// Where that entry goes: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::string resumeEntryPath();

// Removes the autostart entry when it starts `ticketFile`: that file's
// ticket has been used.
void forgetResumeEntry(const std::string& ticketFile);

}  // namespace yvo::app
