// A native shell for bridge tests: records what the bridge asks of it, and
// a desktop whose permissions the test switches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "appui/app.h"
#include "base/json.h"
#include "base/mutex.h"
#include "permissions/readiness.h"

namespace yvo::testing {

class FakeHost : public appui::Host {
 public:
  void Alert(const std::string& title, const std::string& text) override;
  void Eval(const std::string& js) override;
  std::string PickFile() override;
  void Quit() override;
  void SetTopmost(bool on) override;

  // The path PickFile returns (empty: cancelled).
  void SetPick(std::string path);

  // Every evaluated script decoded back into its message, in order.
  std::vector<Json> Messages() const;
  // Messages of type `t`.
  std::vector<Json> OfType(const std::string& t) const;
  // Waits (bounded by a safety limit) until `pred` holds for the messages.
  bool WaitMessages(const std::function<bool(const std::vector<Json>&)>& pred) const;
  // Waits until a message of type `t` arrives; returns it, or null.
  Json WaitType(const std::string& t) const;
  std::vector<std::string> Scripts() const;
  std::vector<bool> TopmostCalls() const;
  std::vector<std::pair<std::string, std::string>> Alerts() const;
  int Quits() const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> scripts_ YVO_GUARDED_BY(mu_);
  std::vector<bool> topmost_ YVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> alerts_ YVO_GUARDED_BY(mu_);
  int quits_ YVO_GUARDED_BY(mu_) = 0;
  std::string pick_ YVO_GUARDED_BY(mu_);
};

class FakeDesktop : public permissions::Desktop {
 public:
  bool ScreenGranted() override { return screen_; }
  bool ControlGranted() override { return control_; }
  void RequestScreen() override { log("request screen"); }
  void RequestControl() override { log("request control"); }
  void OpenScreenSettings() override { log("open screen"); }
  void OpenControlSettings() override { log("open control"); }

  void Begin(const portal::Needs& needs) override {
    control_asked_ = needs.control;
    log(needs.control ? "begin with control" : "begin");
  }
  bool AsksInQuestion() override { return question_; }
  // GNOME 48's words.
  portal::Question Question() override {
    return {.title = "Remote Desktop",
            .share = "Share",
            .interaction = control_asked_ ? "Allow Remote Interaction" : ""};
  }
  std::string Refusal() override {
    MutexLock lock(mu_);
    return refusal_;
  }

  void Grant(bool screen, bool control) {
    screen_ = screen;
    control_ = control;
  }
  // A desktop that asks in a question of its own, which the customer may turn down.
  void AskInQuestion() { question_ = true; }
  void Refuse(const std::string& why) {
    MutexLock lock(mu_);
    refusal_ = why;
  }
  std::vector<std::string> Calls() const;

 private:
  void log(const std::string& call);
  std::atomic<bool> screen_{true};
  std::atomic<bool> control_{true};
  std::atomic<bool> question_{false};
  std::atomic<bool> control_asked_{false};
  mutable Mutex mu_;
  std::vector<std::string> calls_ YVO_GUARDED_BY(mu_);
  std::string refusal_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::testing
