// The console front end: asks for the code and for consent on the terminal,
// runs one session and prints how it ended.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/line_reader.h"
#include "base/mutex.h"
#include "session/config.h"

namespace yvo::app {

// The console's UI: prints status, activity and chat lines with the time.
class consoleUI : public session::BaseUI {
 public:
  // endKeys: the key combination that ends the session, named in the line
  // that says the screen is shared; empty when there is none. desktop: what
  // the readiness step asks; may be absent.
  consoleUI(std::ostream& out, std::string endKeys, std::shared_ptr<permissions::Desktop> desktop = nullptr)
      : out_(out), endKeys_(std::move(endKeys)), desktop_(std::move(desktop)) {}
  // Where the system asks a question of its own (the portal's), says which
  // choice to make and waits for the answer; elsewhere nothing to wait for.
  Result<> EnsureReady(const Context& ctx, const session::Readiness& r) override;
  void Status(const std::string& text) override;
  void Activity(const std::string& text) override;
  void Chat(const std::string& from, const std::string& text) override;
  void Recording(bool on) override;
  std::optional<Chan<session::UIEvent>> Events() override { return events_; }

 private:
  void line(const std::string& text);

  std::ostream& out_;
  const std::string endKeys_;
  const std::shared_ptr<permissions::Desktop> desktop_;
  Mutex mu_;                     // one line at a time on out_
  Chan<session::UIEvent> events_{0};  // never fed: the console offers no actions
};

// Runs one session on the terminal (standard input and output); returns the
// exit status.
int runConsole(session::Config cfg);

// The same with the terminal given; the session ends with `parent` too.
int runConsoleOn(const Context& parent, session::Config cfg, std::shared_ptr<LineReader> in,
                 std::ostream& out);

}  // namespace yvo::app
