// The computer's hand-over hooks on a Linux desktop (session::Platform):
// coming back after a restart through the customer's autostart folder, the
// restart itself through logind, and the administrator copy through pkexec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "session/config.h"

namespace yvo::handover {

// What the hooks ask of the system, replaceable in tests.
struct SystemCalls {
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
};

// logind over the system bus where it runs; pkexec where a copy run as root
// can open the customer's display (an X11 one: the caller, which knows the
// desktop, drops it on Wayland).
SystemCalls RealSystem();

// A startAsRoot that runs argv through `program` (pkexec, or a development
// stand-in for it, given the same arguments); empty where a copy run as
// root could not open the customer's display.
std::function<Result<pid_t>(const std::vector<std::string>& argv, int input)> StartAsRootWith(
    const std::string& program);

// The program the hooks start again.
struct Program {
  std::string self;                     // its absolute path
  std::vector<std::string> extraArgs;   // given to every copy (a development build's options)
  // The administrator copy's program, which has no window of its own: the
  // customer's copy shows it over the socket on its standard input.
  std::string elevated;
  // Writes the ticket to a file only the customer can read, kept across a
  // restart when asked; its path, for -resume-file.
  std::function<Result<std::string>(const std::string& ticket, bool acrossRestart)> writeTicket;
};

// The hooks for `program`. PrepareResume takes mode "normal" only: Linux
// has no Safe Mode. RelaunchElevated is there only where the system can
// start `program.elevated`.
session::Platform LinuxPlatform(Program program, SystemCalls sys);

// The administrator copy that took the session over, once RelaunchElevated
// has succeeded: the customer's end of the socket to it, through which the
// window front end shows its window (invalid before), and its process,
// this one's to reap.
struct ElevatedCopy {
  Fd link;
  pid_t pid = 0;
};
ElevatedCopy TakeElevatedCopy();

// The autostart entry that starts the program with the ticket file after
// the customer signs in again (its content; exposed for tests).
Result<std::string> ResumeEntry(const Program& program, const std::string& ticketFile);

// Where that entry goes: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::string ResumeEntryPath();

// Removes the autostart entry when it starts `ticketFile`: that file's
// ticket has been used.
void ForgetResumeEntry(const std::string& ticketFile);

}  // namespace yvo::handover
