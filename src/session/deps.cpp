// What the live session hands the control handler.
#include "session/internal/live.h"

namespace yvo::session {
namespace {

// The handler's restart requests go to the session's Reboot.
class sessionPower final : public control::Power {
 public:
  explicit sessionPower(liveSession& s) : s_(s) {}
  Result<> Reboot(const Context& ctx, const std::string& mode) override { return s_.Reboot(ctx, mode); }

 private:
  liveSession& s_;
};

// The session's permission record as the handler reads it.
class permsView final : public control::Perms {
 public:
  explicit permsView(const PermRecord& p) : p_(p) {}
  bool Has(const std::string& name) override { return p_.Has(name); }
  std::vector<std::string> List() override { return p_.List(); }

 private:
  const PermRecord& p_;
};

// The parts of the front end the handler uses.
class uiView final : public control::UI {
 public:
  explicit uiView(std::shared_ptr<session::UI> ui) : ui_(std::move(ui)) {}
  void Activity(const std::string& text) override { ui_->Activity(text); }
  void Chat(const std::string& from, const std::string& text) override { ui_->Chat(from, text); }
  bool Confirm(const Context& ctx, const std::string& title, const std::string& text) override {
    return ui_->Confirm(ctx, title, text);
  }

 private:
  std::shared_ptr<session::UI> ui_;
};

}  // namespace

control::Deps liveLoop::buildDeps() {
  const Config& cfg = s_.cfg;
  control::Deps d;
  d.Ctx = work_.first;
  d.Perms = std::make_shared<permsView>(s_.perms);
  if (cfg.Notify) d.UI = std::make_shared<uiView>(cfg.Notify);
  d.Send = [this](const std::string& label, const Bytes& data, bool text) -> Result<> {
    auto tr = current();
    if (!tr) return Fail("not connected");
    return tr->Send(label, data, text);
  };
  d.Room = [this](const std::string& label, uint64_t limit) {
    auto tr = current();
    return tr ? tr->Room(label, limit) : FiredSignal();  // none up: the next send fails
  };
  d.Audit = [this](const std::string& event, const Json& detail) { s_.broker.audit(event, detail); };
  d.Input = cfg.Input;
  d.Clipboard = cfg.Clipboard;
  d.Tools = cfg.Tools;
  d.Laser = cfg.Laser;
  d.Shell = cfg.Shell;
  // Shares ownership with the source: the handler may outlive a reset of it.
  d.Screen = capture::MonitorChoiceOf(cfg.Source);
  if (cfg.Platform.Restart) d.Power = std::make_shared<sessionPower>(s_);
  d.FilesDir = cfg.FilesDir;
  d.FilesOwner = cfg.FilesOwner;
  d.FilesGroup = cfg.FilesGroup;
  d.FilesShown = cfg.FilesShown;
  d.TechName = s_.techName;
  d.Info = {{"os", cfg.OS}, {"version", cfg.Version}, {"elevated", cfg.Elevated}};
  if (!cfg.DesktopPath.empty()) d.Info["desktop"] = cfg.DesktopPath;
  d.Paused = [this] { return s_.live.Paused(); };
  d.Resumed = [this] { return s_.sharing.Opened(); };
  auto* tracker = dynamic_cast<QuestionTracker*>(cfg.Notify.get());
  d.Asking = [tracker] { return tracker && tracker->QuestionOpen(); };
  d.FileRate = [this] { return fileRate(); };
  d.Events = console_;
  return d;
}

}  // namespace yvo::session
