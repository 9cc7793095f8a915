// The agent's side of the window: turns calls from the session and the front
// end into messages for the built-in page, and the page's messages back into
// codes, answers and customer actions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "consent/consent.h"
#include "permissions/readiness.h"
#include "session/ui.h"

namespace yvo::appui {

// What the bridge needs of the native shell. Every operation may be called
// from any thread except the shell's own. All but PickFile return at once;
// PickFile blocks until the customer has chosen or cancelled.
class Host {
 public:
  virtual ~Host() = default;
  virtual void Alert(const std::string& title, const std::string& text) = 0;
  // Evaluations run in call order.
  virtual void Eval(const std::string& js) = 0;
  // A full path, or empty when cancelled.
  virtual std::string PickFile() = 0;
  // Closes the window, which ends the shell's loop.
  virtual void Quit() = 0;
  // Floats the window above other windows, or returns it to the normal level.
  virtual void SetTopmost(bool on) = 0;
};

// What the window front end needs of its window. Any thread may call it.
class Window : public session::UI, public consent::Asker {
 public:
  // Each code the customer submits, already known to be six digits.
  virtual Chan<std::string> Codes() = 0;
  // Fires once the window has gone.
  virtual Signal Done() = 0;
  // The action to run when the customer ends the session or closes the
  // window; an empty one clears it.
  virtual void OnEnd(std::function<void()> action) = 0;
  // The key combination that also ends the session, shown while it is live;
  // empty: none.
  virtual void EndKeys(const std::string& keys) = 0;
  virtual void ShowCodeEntry(const std::string& msg) = 0;
  virtual void HideCodeEntry() = 0;
  virtual void Ended(const std::string& text) = 0;
  virtual void Message(const std::string& title, const std::string& text) = 0;
  virtual void Close() = 0;
};

// The page's own extras: its footer version and development notice.
class PageApp {
 public:
  virtual ~PageApp() = default;
  virtual void Version(const std::string& v) = 0;
  virtual void DevNotice(const std::string& text) = 0;
};

// The pace of EnsureReady's set-up screen.
struct ReadyTimes {
  Duration poll = std::chrono::milliseconds(600);
  Duration limit = std::chrono::seconds(300);
  Duration slow = std::chrono::seconds(18);  // then the page suggests reopening
};

class App final : public Window, public PageApp, public session::QuestionTracker {
 public:
  // Starts the inbox task, which stops when the window has gone or the App
  // is destroyed.
  App(std::shared_ptr<Host> host, std::shared_ptr<permissions::Desktop> desktop, ReadyTimes times = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // One raw page message, from the shell's thread: queued for the inbox
  // task without blocking, dropped when 64 are already waiting.
  void Post(std::string raw);
  // Handles one page message. The inbox task calls it in arrival order.
  void Receive(const std::string& raw);
  // Reports the type of every well-formed page message; set it before the
  // first message arrives.
  void SetTrace(std::function<void(const std::string& type)> trace) { trace_ = std::move(trace); }
  // The window has gone: fires Done once, then runs the end action.
  void Closed();

  // session::UI. AskPerm, Confirm and EnsureReady block until answered, the
  // context ends or the window goes.
  void Activity(const std::string& text) override;
  Result<bool> AskPerm(const Context& ctx, const std::string& techName, const std::string& perm) override;
  void Chat(const std::string& from, const std::string& text) override;
  bool Confirm(const Context& ctx, const std::string& title, const std::string& question) override;
  void Connected(const std::string& techName, const std::vector<std::string>& descriptions) override;
  Result<> EnsureReady(const Context& ctx, const session::Readiness& r) override;
  std::optional<Chan<session::UIEvent>> Events() override { return events_; }
  void Recording(bool on) override;
  void SharingPaused(bool paused) override;
  void Status(const std::string& text) override;

  // consent::Asker: blocks until answered, the context ends (its error) or
  // the window goes (a refusal).
  Result<consent::Answer> Ask(const Context& ctx, const consent::Request& req) override;

  // Window
  Chan<std::string> Codes() override { return codes_; }
  Signal Done() override { return done_; }
  void OnEnd(std::function<void()> action) override;
  void EndKeys(const std::string& keys) override;
  void ShowCodeEntry(const std::string& msg) override;
  void HideCodeEntry() override;
  void Ended(const std::string& text) override;
  void Message(const std::string& title, const std::string& text) override;
  void Close() override;

  // PageApp
  void Version(const std::string& v) override;
  void DevNotice(const std::string& text) override;

  // True while a question or consent request waits for the customer, or the
  // page shows its own End confirmation.
  bool QuestionOpen() override;

 private:
  struct sentMsg {
    std::string t;
    std::string js;
    int64_t id = 0;
  };
  struct inMsg;

  void send(const Json& msg);
  void remember(const Json& msg, const std::string& js) YVO_REQUIRES(mu_);
  std::vector<std::string> replay() const YVO_REQUIRES(mu_);
  void flush();
  bool ask(const Context& ctx, Json msg);
  void setLive(bool on);
  void inboxLoop();
  void runEnd();

  void onReady(const inMsg& m);
  void onCode(const inMsg& m);
  void onConsent(const inMsg& m);
  void onAsk(const inMsg& m);
  void onConfirm(const inMsg& m);
  void onEnd(const inMsg& m);
  void onClose(const inMsg& m);
  void onChat(const inMsg& m);
  void onFile(const inMsg& m);
  void onPause(const inMsg& m);
  void onResume(const inMsg& m);
  void onOpenSetting(const inMsg& m);

  const std::shared_ptr<Host> host_;
  const std::shared_ptr<permissions::Desktop> desktop_;
  const ReadyTimes times_;
  std::function<void(const std::string&)> trace_;

  Mutex mu_;
  bool ready_ YVO_GUARDED_BY(mu_) = false;
  std::vector<std::string> queue_ YVO_GUARDED_BY(mu_);                            // scripts before the first "ready"
  std::vector<std::string> pending_ YVO_GUARDED_BY(mu_);                          // scripts waiting for Eval
  bool flushing_ YVO_GUARDED_BY(mu_) = false;                                     // one thread evaluates at a time
  std::function<void()> onEnd_ YVO_GUARDED_BY(mu_);
  int64_t nextID_ YVO_GUARDED_BY(mu_) = 0;
  std::map<int64_t, Chan<bool>> waiting_ YVO_GUARDED_BY(mu_);
  std::map<int64_t, Chan<consent::Answer>> consent_ YVO_GUARDED_BY(mu_);
  std::map<int64_t, std::vector<std::string>> offered_ YVO_GUARDED_BY(mu_);
  bool live_ YVO_GUARDED_BY(mu_) = false;
  std::string endKeys_ YVO_GUARDED_BY(mu_);
  bool confirm_ YVO_GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> fixed_ YVO_GUARDED_BY(mu_);
  std::vector<sentMsg> history_ YVO_GUARDED_BY(mu_);

  Chan<std::string> codes_{1};
  Chan<session::UIEvent> events_{8};
  Chan<std::string> inbox_{64};
  Signal done_;
  std::once_flag doneOnce_;
  Signal stop_;  // the App is being destroyed

  std::atomic<bool> picking_{false};  // a file chooser is open
  std::jthread picker_;
  std::jthread inboxTask_;
};

// An App on `host` with the X11 desktop's readiness checks.
std::shared_ptr<App> New(std::shared_ptr<Host> host);

}  // namespace yvo::appui
