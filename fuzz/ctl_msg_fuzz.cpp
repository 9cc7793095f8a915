// "ctl" and "ptr" messages through the control handler: decoding, the
// permission checks and the handling of every message type, with fakes
// behind it (no shell, no files, no clipboard watcher).
#include <memory>
#include <string_view>

#include "control/handler.h"
#include "control/internal/msg.h"
#include "testing/control_fakes.h"

namespace {

yvo::control::Handler& handler() {
  static auto* h = [] {
    using namespace yvo;
    control::Deps d;
    d.Perms = std::make_shared<testing::FakePerms>(
        std::vector<std::string>{"view", "control", "chat", "terminal", "elevate"});
    d.UI = std::make_shared<testing::RecordingControlUI>();
    d.Input = std::make_shared<testing::RecordingInjector>();
    d.Screen = std::make_shared<testing::FakeScreen>(std::vector<capture::Monitor>{{0, 0, 0, 1920, 1080, true}});
    d.Laser = std::make_shared<testing::FakeLaser>();
    d.Send = [](const std::string&, const Bytes&, bool) -> Result<> { return Ok(); };
    return control::Handler::New(std::move(d)).release();  // lives for the whole run
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = yvo::control::decodeCtl(text)) (void)yvo::control::cleanChat(m->Text);
  yvo::Bytes bytes(data, data + size);
  handler().Handle("ctl", bytes, true);
  handler().Handle("ptr", bytes, true);
  return 0;
}
