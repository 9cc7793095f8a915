#include "input/portal_injector.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace yvo::input {
namespace {

using namespace std::chrono_literals;

// A started portal session that writes down the input it is given.
class recordingSession final : public portal::ScreenCast {
 public:
  explicit recordingSession(bool control) : control_(control) {}
  std::vector<portal::Stream> Streams() const override {
    return {{.Node = 7, .X = 0, .Y = 0, .W = 1280, .H = 720},
            {.Node = 9, .X = 1280, .Y = 0, .W = 800, .H = 600}};
  }
  bool Controls() const override { return control_; }
  Result<Fd> OpenPipeWire(const Context&) override { return Fail("none"); }
  Signal Closed() const override { return closed_; }
  void Close() override { closed_.Fire(); }
  void PointerTo(uint32_t node, double x, double y) override {
    log("move " + std::to_string(node) + " " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  }
  void PointerButton(int code, bool down) override {
    log("button " + std::to_string(code) + (down ? " down" : " up"));
  }
  void Scroll(int v, int h) override { log("scroll " + std::to_string(v) + " " + std::to_string(h)); }
  void Key(int code, bool down) override { log("key " + std::to_string(code) + (down ? " down" : " up")); }
  void Keysym(uint32_t sym, bool down) override {
    log("sym " + std::to_string(sym) + (down ? " down" : " up"));
  }
  void ReleaseAll() override { log("release all"); }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  void log(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  const bool control_;
  Signal closed_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct rig {
  std::shared_ptr<recordingSession> session;
  std::shared_ptr<portal::Sharing> sharing;
  PortalInjector inj;

  explicit rig(bool control)
      : session(std::make_shared<recordingSession>(control)),
        sharing(std::make_shared<portal::Sharing>(
            [s = session](const Context&, portal::Needs) -> Result<std::shared_ptr<portal::ScreenCast>> { return s; })),
        inj(sharing) {
    sharing->Ask({.control = control});
    for (int i = 0; i < 2000 && !sharing->Current(); ++i) std::this_thread::sleep_for(1ms);
  }
};

TEST(PortalInjector, SpeaksEvdevInTheStreamsPixels) {
  rig r(true);
  ASSERT_NE(r.sharing->Current(), nullptr);
  struct Case {
    std::string name;
    std::function<Result<>(Injector&)> act;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"a move on the second monitor",
       [](Injector& i) {
         return i.Move({1280, 0, 800, 600}, 0.5, 1.0);
       },
       {"move 9 399,599"}},
      {"a move off the monitor is clamped",
       [](Injector& i) {
         return i.Move({0, 0, 1280, 720}, -1, 2);
       },
       {"move 7 0,719"}},
      {"buttons",
       [](Injector& i) { return i.Button(2, true) ? i.Button(2, false) : Result<>(Fail("down failed")); },
       {"button 273 down", "button 273 up"}},
      {"a button the console can't have", [](Injector& i) { return i.Button(5, true); }, {}},
      {"one notch down", [](Injector& i) { return i.Wheel(0, 120); }, {"scroll 1 0"}},
      {"a key", [](Injector& i) { return i.Key("KeyA", true); }, {"key 30 down"}},
      {"text with a new line",
       [](Injector& i) { return i.Text("é\n"); },
       {"sym 233 down", "sym 233 up", "key 28 down", "key 28 up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.act(r.inj));
    EXPECT_EQ(r.session->Take(), c.sent);
  }
}

// The session knows what reached the desktop, so it lets go.
TEST(PortalInjector, ReleasingIsTheSessions) {
  rig r(true);
  r.inj.ReleaseAll();
  EXPECT_EQ(r.session->Take(), (std::vector<std::string>{"release all"}));
}

TEST(PortalInjector, RefusesWithoutRemoteInput) {
  rig r(false);
  EXPECT_TRUE(Is(r.inj.Key("KeyA", true).error(), ErrNoRemoteInput));
  EXPECT_FALSE(r.inj.Key("NoSuchKey", true));
  EXPECT_TRUE(r.session->Take().empty());
}

}  // namespace
}  // namespace yvo::input
