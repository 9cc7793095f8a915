/*
 * Runs one remote support session on a text terminal and prints how it ended. runConsoleOn gets a
 * code, unless the config already carries a code or ticket, then hooks up the consent prompt, the
 * end signals and a consoleUI before handing the config to session::Run. During the session
 * consoleUI writes to the same stream, with a mutex keeping its lines whole. Where the system asks
 * its own sharing question, EnsureReady holds the session back until it is answered.
 */
#include "app/console.h"

#include <ctime>
#include <iostream>
#include <regex>

#include "app/hooks.h"
#include "app/outcome.h"
#include "app/signals.h"
#include "app/startup.h"
#include "base/mutex.h"
#include "consent/consent.h"
#include "session/session.h"

namespace yvo::app {
namespace {

constexpr auto kQuestionPoll = std::chrono::milliseconds(200);

// Local time as HH:MM:SS, eight characters and the terminator in a buffer of 16. localtime_r fills
// the caller's own struct, so threads don't share a static one.
std::string clock() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

void consoleUI::line(const std::string& text) {
  MutexLock lock(mu_);
  out_ << text << "\n" << std::flush;
}

void consoleUI::Status(const std::string& text) {
  // Matches the opening words of the session's status text, so rewording that status drops the
  // hint about the end keys.
  const bool shared = text.starts_with("Your screen is being shared");
  line("[" + clock() + "] " + text + (shared && !endKeys_.empty() ? " Or press " + endKeys_ + "." : ""));
}

void consoleUI::Activity(const std::string& text) { line("[" + clock() + "] • " + text); }

void consoleUI::Chat(const std::string& from, const std::string& text) {
  line("[" + clock() + "] " + from + ": " + text);
}

void consoleUI::Recording(bool on) {
  if (on) line("*** This session is being recorded. ***");
}

Result<> consoleUI::EnsureReady(const Context& ctx, const session::Readiness& r) {
  if (!desktop_ || !desktop_->AsksInQuestion()) return Ok();
  // Begin comes before Question, and the instructions are printed before RequestScreen, so the
  // customer has read which choice to make when the question appears.
  desktop_->Begin({.control = r.Control, .clipboard = r.Clipboard});
  const permissions::Instructions say = permissions::InstructionsFor(desktop_->Question());
  line(say.screen);
  if (r.Control) line(say.control);
  desktop_->RequestScreen();
  for (;;) {
    if (desktop_->ScreenGranted()) {
      // A shared screen settles the question: if control was wanted but not granted, waiting
      // longer is pointless and this fails at once.
      if (!r.Control || desktop_->ControlGranted()) return Ok();
      return Fail("remote interaction wasn't allowed in the system's question");
    }
    if (std::string why = desktop_->Refusal(); !why.empty()) return Fail(why);
    if (Result<> waited = Sleep(ctx, kQuestionPoll); !waited) return waited;
  }
}

int runConsoleOn(const Context& parent, session::Config cfg, std::shared_ptr<LineReader> in,
                 std::ostream& out) {
  out << "Varnelle — Halvorn remote support\n"
      << "Only use this while you are talking to Halvorn. Press Ctrl+C or close this window to end the "
         "session.\n";
  if (!hooks().devWarning.empty()) out << hooks().devWarning << "\n";
  out << "\n" << std::flush;

  cfg.Consent = std::make_shared<consent::Terminal>(in, out);

  if (cfg.Code.empty() && cfg.Ticket.empty()) {
    for (;;) {
      out << "Enter the 6-digit code your Halvorn technician gives you: " << std::flush;
      // One LineReader serves this prompt and the consent prompt, so input typed ahead isn't lost
      // between them.
      auto line = in->ReadLine(Context::Background());
      if (line.err) return 1;
      std::string code = cleanCode(line.text);
      if (std::regex_match(code, codeRE)) {
        cfg.Code = code;
        break;
      }
    }
  }

  // Ctrl+C ends the session from here on; at the code prompt it still ends
  // the program the usual way.
  SignalContext signals(parent);
  auto [ctx, end] = WithCancel(signals.ctx());
  // Needs cfg.Elevated, and the next line cfg.Desktop, so both come before cfg is moved into Run.
  endKeys keys = holdEndKeys(ctx, end, cfg.Elevated);
  cfg.Notify = std::make_shared<consoleUI>(out, keys.text, cfg.Desktop);
  auto result = session::Run(ctx, std::move(cfg));
  out << outcome(result).message << "\n" << std::flush;
  // Any session that ran gives 0, even a failed join; 1 means that input ended before a code was
  // entered.
  return 0;
}

int runConsole(session::Config cfg) {
  return runConsoleOn(Context::Background(), std::move(cfg), std::make_shared<LineReader>(0), std::cout);
}

}  // namespace yvo::app
