// The control handler the message targets feed: every permission granted,
// fakes behind it (no clipboard watcher, no real tools, no shell) and
// received files in a folder of their own, so no input starts a process or
// writes outside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "control/handler.h"
#include "testing/control_fakes.h"

namespace yvo::fuzz {

inline control::Handler& ControlHandler() {
  static auto* h = [] {
    using namespace yvo;
    control::Deps d;
    d.Perms = std::make_shared<testing::FakePerms>(
        std::vector<std::string>{"view", "control", "chat", "files", "terminal", "elevate"});
    d.UI = std::make_shared<testing::RecordingControlUI>();
    d.Input = std::make_shared<testing::RecordingInjector>();
    d.Screen = std::make_shared<testing::FakeScreen>(std::vector<capture::Monitor>{{0, 0, 0, 1920, 1080, true}});
    d.Tools = std::make_shared<testing::FakeTools>();
    d.Laser = std::make_shared<testing::FakeLaser>();
    d.Send = [](const std::string&, const Bytes&, bool) -> Result<> { return Ok(); };
    d.Shell = [](const Context&) -> std::optional<control::Command> { return std::nullopt; };
    static char dir[] = "/tmp/yvo-fuzz-files-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] { std::filesystem::remove_all(dir); });
    d.FilesDir = dir;
    return control::NewHandler(std::move(d)).release();  // lives for the whole run
  }();
  return *h;
}

}  // namespace yvo::fuzz
