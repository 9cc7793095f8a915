// The customer-facing front end as the session drives it: what it shows,
// the questions it asks and the customer's actions. Needs only base.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace yvo::session {

// What EnsureReady must make ready.
struct Readiness {
  bool Screen = false;
  bool Control = false;
  bool Clipboard = false;  // a desktop may share its clipboard only when asked with the screen
};

// One customer action; exactly one of Chat, SendFile and Pause is set.
struct UIEvent {
  std::string Chat;
  // The file to send, by its path; with SendFileOpen, the file already
  // open and the path only what names it (the administrator copy gets it
  // so from the customer's own side, and never opens a path it is told).
  std::string SendFile;
  std::shared_ptr<Fd> SendFileOpen;
  int Pause = 0;  // 1 pause, -1 resume
};

// The customer-facing front end. Called from several threads at once; only
// AskPerm, Confirm and EnsureReady may block (until their context ends).
class UI {
 public:
  virtual ~UI() = default;
  virtual void Activity(const std::string& text) = 0;
  // False when refused or the context ended; an error counts as a refusal.
  virtual Result<bool> AskPerm(const Context& ctx, const std::string& techName, const std::string& perm) = 0;
  virtual void Chat(const std::string& from, const std::string& text) = 0;
  virtual bool Confirm(const Context& ctx, const std::string& title, const std::string& question) = 0;
  // The granted permissions' descriptions, in permission-name order.
  virtual void Connected(const std::string& techName, const std::vector<std::string>& descriptions) = 0;
  virtual Result<> EnsureReady(const Context& ctx, const Readiness& r) = 0;
  // Empty when the front end offers no customer actions.
  virtual std::optional<Chan<UIEvent>> Events() = 0;
  virtual void Recording(bool on) = 0;
  virtual void SharingPaused(bool paused) = 0;
  virtual void Status(const std::string& text) = 0;
};

// Offered by front ends that can tell whether a question is on screen.
class QuestionTracker {
 public:
  virtual ~QuestionTracker() = default;
  virtual bool QuestionOpen() = 0;
};

// A UI that shows nothing and refuses every question.
class BaseUI : public UI {
 public:
  void Activity(const std::string&) override {}
  Result<bool> AskPerm(const Context&, const std::string&, const std::string&) override { return false; }
  void Chat(const std::string&, const std::string&) override {}
  bool Confirm(const Context&, const std::string&, const std::string&) override { return false; }
  void Connected(const std::string&, const std::vector<std::string>&) override {}
  Result<> EnsureReady(const Context&, const Readiness&) override { return Ok(); }
  std::optional<Chan<UIEvent>> Events() override { return std::nullopt; }
  void Recording(bool) override {}
  void SharingPaused(bool) override {}
  void Status(const std::string&) override {}
};

}  // namespace yvo::session
