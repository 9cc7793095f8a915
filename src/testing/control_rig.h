// A control handler wired to fakes, for the control package's tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "control/handler.h"
#include "testing/control_fakes.h"

namespace yvo::testing {

// What a control handler keeps to itself, for tests; 0 from a fake.
class HandlerProbe {
 public:
  static int64_t Refused(const control::Handler& h) { return h.refused(); }
};

using control::Deps;
using control::Handler;

// Copies the characters one for one with no terminator, so an empty string gives empty Bytes and a
// NUL inside the string is kept.
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Rig {
  ControlWire wire;
  std::shared_ptr<FakePerms> perms = std::make_shared<FakePerms>(
      std::vector<std::string>{"view", "control", "clipboard", "chat", "files", "terminal", "elevate"});
  std::shared_ptr<RecordingControlUI> ui = std::make_shared<RecordingControlUI>();
  std::shared_ptr<RecordingInjector> input = std::make_shared<RecordingInjector>();
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>(std::vector<capture::Monitor>{
      {0, 0, 0, 1920, 1080, true}, {1, 1920, 0, 1280, 1024, false}});
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::shared_ptr<FakeLaser> laser = std::make_shared<FakeLaser>();
  Gate sharing;  // shut: paused
  void Pause(bool on) { sharing.Set(!on); }
  std::atomic<bool> asking{false};
  Chan<control::SessionEvent> events{64};

  // Every dependency present; tests take away what they need absent.
  Deps Full() {
    Deps d = wire.Deps();
    d.Perms = perms;
    d.UI = ui;
    d.Input = input;
    d.Screen = screen;
    d.Clipboard = clipboard;
    d.Tools = tools;
    d.Power = power;
    d.Laser = laser;
    d.Shell = control::DefaultShell;
    d.TechName = "Sam";
    d.Info = {{"os", "linux"}, {"version", "1.0"}, {"elevated", false}};
    d.Paused = [this] { return !sharing.Opened().Fired(); };
    d.Resumed = [this] { return sharing.Opened(); };
    d.Asking = [this] { return asking.load(); };
    d.Events = events;
    return d;
  }

  std::unique_ptr<Handler> h;
  void Start(Deps d) { h = control::NewHandler(std::move(d)); }
  // Refused messages so far.
  int64_t Dropped() const { return HandlerProbe::Refused(*h); }

  void Send(const std::string& label, const std::string& data, bool text = true) {
    h->Handle(label, bytesOf(data), text);
  }
  void Ctl(const Json& j) { Send("ctl", Encode(j)); }

  // What the handler asked of the session since the last call, in order:
  // "pointer", "quality <preset>", "monitor <index>".
  std::vector<std::string> SessionEvents() {
    std::vector<std::string> out;
    // Receiving empties the channel, so the next call reports only newer events. A QualityChosen
    // with preset "low" followed by a MonitorChosen with index 1 gives {"quality low", "monitor
    // 1"}; an event of another kind would be consumed without an entry.
    while (auto e = events.TryRecv()) {
      if (std::holds_alternative<control::ConsoleDrawsPointer>(*e)) out.push_back("pointer");
      if (auto* q = std::get_if<control::QualityChosen>(&*e)) out.push_back("quality " + q->Preset);
      if (auto* m = std::get_if<control::MonitorChosen>(&*e)) out.push_back("monitor " + std::to_string(m->Index));
    }
    return out;
  }

  std::vector<std::string> Refusals() {
    std::vector<std::string> out;
    for (auto& a : wire.Audits("perm_refused")) out.push_back(a.detail["what"]);
    return out;
  }
};

}  // namespace yvo::testing
