// Start-up: the command line, the built-in configuration and the choice of
// front end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "session/config.h"

namespace yvo::app {

extern const std::regex codeRE;
extern const std::regex resumeRE;
extern const std::regex ticketRE;

// The parsed command line.
struct options {
  std::string code;
  std::string resume;
  std::string resumeFile;
  bool console = false;
  bool showVer = false;
  bool elevated = false;
  bool windowLink = false;
};

// "Varnelle <version> (linux/<cpu>)".
std::string versionLine();

// The configuration every session starts from; the error is the message to
// show when this build cannot run.
Result<session::Config> baseConfig();

// The customer's way out while a session runs: the key combination that
// ends it, held until `held` goes; an empty text when this desktop gives
// none (no display, or another program holds the combination). An
// administrator copy (`takingOver`) waits up to 5 s, or until ctx ends, for
// the copy it replaces to let the combination go.
struct endKeys {
  std::shared_ptr<void> held;
  std::string text;
};
endKeys holdEndKeys(const Context& ctx, std::function<void()> end, bool takingOver);

// A support code as typed: surrounding white space and every space removed.
std::string cleanCode(const std::string& code);

// How the first session joins: fills Code, Ticket and Resume; true when it
// joins at once.
bool chooseJoin(const options& opts, const std::string& argv0, session::Config* cfg);

// The window front end, when this build has one.
using GuiFn = std::function<int(const session::Config&, bool joinNow)>;
extern GuiFn gui;
// The window front end's alert for fatal start-up messages, set with gui.
extern std::function<void(const std::string& message)> messageBoxFatal;

// Runs the program; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace yvo::app
