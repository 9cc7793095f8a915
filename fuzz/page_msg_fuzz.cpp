// The page's bridge messages through the window's front end, with a shell
// that forgets what it is asked to show.
#include <memory>
#include <string>

#include "appui/app.h"
#include "testing/fake_host.h"

namespace {

class NullHost : public yvo::appui::Host {
 public:
  void Alert(const std::string&, const std::string&) override {}
  void Eval(const std::string&) override {}
  std::string PickFile() override { return ""; }
  void Quit() override {}
  void SetTopmost(bool) override {}
};

yvo::appui::App& app() {
  static auto* a = new yvo::appui::App(std::make_shared<NullHost>(), std::make_shared<yvo::testing::FakeDesktop>());
  return *a;  // lives for the whole run
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  app().Receive(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
