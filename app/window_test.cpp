#include "app/window.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/fake_host.h"
#include "testing/test_broker.h"

namespace yvo::app {
namespace {

using yvo::testing::FakeHost;
using yvo::testing::TestBroker;

// The session loop against the test broker, with the bridge on a fake shell.
class RunWindowTest : public ::testing::Test {
 protected:
  RunWindowTest() { app->Receive(R"({"t":"ready"})"); }

  std::future<int> start(bool joinNow, bool elevated = false) {
    session::Config cfg;
    cfg.Elevated = elevated;
    cfg.BrokerURL = broker.Url();
    cfg.Version = "1.2.3";
    cfg.OS = "linux";
    cfg.TrustedKeys = broker.TrustedKeys();
    cfg.Ticket = std::string(43, 'T');
    cfg.Resume = true;
    return std::async(std::launch::async, [this, cfg, joinNow] { return runWindow(app, app, cfg, joinNow); });
  }

  // The error shown with the latest code entry, once one with an error came.
  std::string codeError() {
    Json shown;
    host->WaitMessages([&](const std::vector<Json>& msgs) {
      for (const Json& m : msgs)
        if (m.value("t", "") == "code" && m.contains("error")) shown = m;
      return !shown.is_null();
    });
    return shown.value("error", "");
  }

  TestBroker broker;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<appui::App> app =
      std::make_shared<appui::App>(host, std::make_shared<yvo::testing::FakeDesktop>());
};

TEST_F(RunWindowTest, AFailedAutoJoinShowsWhyAndTheNextCodeJoinsWithoutTheTicket) {
  auto status = start(/*joinNow=*/true);
  auto first = broker.Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Join().value("ticket", ""), std::string(43, 'T'));
  EXPECT_EQ(host->OfType("wait").size(), 1u);
  first->Send({{"t", "join.error"}, {"code", "expired"}});
  EXPECT_EQ(codeError(), "That code has expired or was already used. Ask your technician for a new one.");

  app->Receive(R"({"t":"code","code":"654321"})");
  auto second = broker.Accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Join().value("code", ""), "654321");
  EXPECT_FALSE(second->Join().contains("ticket"));

  // Closing the window mid-session cancels it and ends the loop.
  app->Closed();
  EXPECT_EQ(status.get(), 0);
}

// A new session as administrator needs a new password: the administrator
// copy ends with its one session, whatever the outcome, and takes no code.
TEST_F(RunWindowTest, TheAdministratorCopyEndsWithItsOneSession) {
  auto status = start(/*joinNow=*/true, /*elevated=*/true);
  auto first = broker.Accept();
  ASSERT_TRUE(first);
  first->Send({{"t", "join.error"}, {"code", "expired"}});
  EXPECT_EQ(status.get(), 0) << "returned without the window closing";
  EXPECT_EQ(host->WaitType("ended").value("text", ""),
            "That code has expired or was already used. Ask your technician for a new one.");
  EXPECT_TRUE(host->OfType("code").empty()) << "no code entry in the administrator copy's window";
}

TEST_F(RunWindowTest, ClosingTheWindowAtTheCodeEntryEndsTheLoop) {
  auto status = start(/*joinNow=*/false);
  host->WaitType("code");
  app->Closed();
  EXPECT_EQ(status.get(), 0);
}

}  // namespace
}  // namespace yvo::app
