// A handler wired to fakes, for the control package's tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "control/handler.h"
#include "testing/control_fakes.h"

namespace yvo::control {

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Call Full, change what the test needs, then Start, and only then Send or Ctl, which use h
// unchecked. The callbacks made by Full capture this, so the rig must stay in place while a
// handler uses them.
struct Rig {
  testing::ControlWire wire;
  std::shared_ptr<testing::FakePerms> perms = std::make_shared<testing::FakePerms>(
      std::vector<std::string>{"view", "control", "clipboard", "chat", "files", "terminal", "elevate"});
  std::shared_ptr<testing::RecordingControlUI> ui = std::make_shared<testing::RecordingControlUI>();
  std::shared_ptr<testing::RecordingInjector> input = std::make_shared<testing::RecordingInjector>();
  std::shared_ptr<testing::FakeScreen> screen = std::make_shared<testing::FakeScreen>(std::vector<capture::Monitor>{
      {0, 0, 0, 1920, 1080, true}, {1, 1920, 0, 1280, 1024, false}});
  std::shared_ptr<testing::MemoryClipboard> clipboard = std::make_shared<testing::MemoryClipboard>();
  std::shared_ptr<testing::FakeTools> tools = std::make_shared<testing::FakeTools>();
  std::shared_ptr<testing::FakePower> power = std::make_shared<testing::FakePower>();
  std::shared_ptr<testing::FakeLaser> laser = std::make_shared<testing::FakeLaser>();
  // Atomic because the handler's tasks may ask while the test changes it. The callback reads the
  // current value, so a change also reaches a handler already started.
  std::atomic<bool> paused{false};
  std::atomic<bool> asking{false};
  std::vector<std::vector<std::string>> hellos;  // only touched on the test's thread
  std::vector<std::string> qualities;

  // Every dependency present; tests take away what they need absent.
  Deps Full() {
    // The caller gets its own Deps to alter, but the fakes in it are shared with the rig, so a
    // test can still inspect them after Start.
    Deps d = wire.Deps();
    d.Perms = perms;
    d.UI = ui;
    d.Input = input;
    d.Screen = screen;
    d.Clipboard = clipboard;
    d.Tools = tools;
    d.Power = power;
    d.Laser = laser;
    // Not a fake: opening a terminal starts a real /bin/sh.
    d.Shell = DefaultShell;
    d.TechName = "Sam";
    d.Info = {{"os", "linux"}, {"version", "1.0"}, {"elevated", false}};
    d.Paused = [this] { return paused.load(); };
    d.Asking = [this] { return asking.load(); };
    d.OnHello = [this](const std::vector<std::string>& f) { hellos.push_back(f); };
    d.OnQuality = [this](const std::string& q) { qualities.push_back(q); };
    return d;
  }

  // Declared after the fakes and flags so that it is destroyed before them.
  std::unique_ptr<Handler> h;
  void Start(Deps d) { h = Handler::New(std::move(d)); }

  void Send(const std::string& label, const std::string& data, bool text = true) {
    h->Handle(label, bytesOf(data), text);
  }
  void Ctl(const Json& j) { Send("ctl", Encode(j)); }

  // Only drops that left a perm_refused audit appear here.
  std::vector<std::string> Refusals() {
    std::vector<std::string> out;
    for (auto& a : wire.Audits("perm_refused")) out.push_back(a.detail["what"]);
    return out;
  }
};

}  // namespace yvo::control
