// The portal's clipboard behind the control handler, as on X11: the
// customer's copies go to the technician once each, the technician's text
// reaches the programs that paste it and never comes back, both audited.
#include "clipboard/portal_clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "control/handler.h"
#include "testing/control_fakes.h"
#include "testing/fake_portal.h"
#include "testing/wait.h"

namespace yvo::clipboard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakePortal;

class PortalClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ASSERT_TRUE(fake_.Ready());
  }

  // Asks the stand-in portal for a session, as readiness does.
  void share(portal::Needs needs) {
    sharing_->Ask(needs);
    ASSERT_TRUE(testing::WaitUntil([&] { return sharing_->Current() != nullptr; })) << sharing_->Refusal();
  }

  testing::PrivateBus bus_;
  FakePortal fake_{bus_.address(), {.clipboardVersion = 1}};
  std::shared_ptr<portal::Sharing> sharing_ = std::make_shared<portal::Sharing>(
      [address = bus_.address()](const Context& ctx, portal::Needs needs) {
        return portal::Start(ctx, {.BusAddress = address}, needs);
      });
  PortalClipboard clip_{sharing_};
};

TEST_F(PortalClipboardTest, TextGoesBothWaysWithoutEcho) {
  share({.clipboard = true});
  testing::ControlWire wire;
  control::Deps d = wire.Deps();
  d.Perms = std::make_shared<testing::FakePerms>(std::vector<std::string>{"view", "clipboard"});
  d.Clipboard = std::shared_ptr<control::Clipboard>(&clip_, [](control::Clipboard*) {});
  d.Paused = [] { return false; };
  d.Asking = [] { return false; };
  std::unique_ptr<control::Handler> h = control::NewHandler(std::move(d));
  const auto ctl = [&](const Json& j) {
    const std::string text = Encode(j);
    h->Handle("ctl", Bytes(text.begin(), text.end()), true);
  };

  fake_.Copy("from customer");
  EXPECT_EQ(wire.WaitType("ctl", "clip"), Json({{"t", "clip"}, {"text", "from customer"}}));

  ctl({{"t", "clip"}, {"text", "from t\u00e9ch"}});
  EXPECT_EQ(fake_.Paste(), "from t\u00e9ch");
  std::this_thread::sleep_for(1600ms);  // two of the watcher's rounds: nothing comes back
  fake_.Copy("second");
  wire.WaitText("ctl", [](const Json& j) { return j.value("text", "") == "second"; });
  h->Close();

  std::vector<std::string> clips;
  for (const Json& j : wire.Texts("ctl")) clips.push_back(j["text"]);
  EXPECT_THAT(clips, ElementsAre("from customer", "second"));
  std::vector<Json> audits;
  for (auto& a : wire.Audits("clipboard")) audits.push_back(a.detail);
  EXPECT_THAT(audits, ElementsAre(Json({{"direction", "to_tech"}, {"chars", 13}}),
                                  Json({{"direction", "to_customer"}, {"chars", 9}}),
                                  Json({{"direction", "to_tech"}, {"chars", 6}})));
}

// Between sessions there is no clipboard; a new session's count carries on
// from the old one's, so the handler sees no change that nobody made.
TEST_F(PortalClipboardTest, TheCountCarriesOverSessions) {
  EXPECT_EQ(clip_.Seq(), 0u);
  EXPECT_EQ(clip_.Get().value_or("failed"), "");
  EXPECT_FALSE(clip_.Set("x")) << "set with no session";

  share({.clipboard = true});
  fake_.Copy("one");
  ASSERT_TRUE(testing::WaitUntil([&] { return clip_.Seq() == 1; }));
  EXPECT_EQ(clip_.Get().value_or("failed"), "one");
  ASSERT_TRUE(clip_.Set("ours"));
  EXPECT_EQ(clip_.Seq(), 1u);

  sharing_->End();
  EXPECT_EQ(clip_.Seq(), 1u);
  share({.control = true, .clipboard = true});
  EXPECT_EQ(clip_.Seq(), 1u) << "a new session read as a copy";
  fake_.Copy("two");
  ASSERT_TRUE(testing::WaitUntil([&] { return clip_.Seq() == 2; }));
  EXPECT_EQ(clip_.Get().value_or("failed"), "two");

  // A session without the clipboard (asked for control alone) has none.
  share({.control = true});
  EXPECT_EQ(clip_.Seq(), 2u);
  EXPECT_FALSE(clip_.Set("x"));
}

}  // namespace
}  // namespace yvo::clipboard
