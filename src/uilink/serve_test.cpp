// Both ends of the window link: the administrator copy's RemoteWindow
// driving the customer's own window (the bridge on a fake shell) through
// Serve, as the two processes do.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testing/fake_host.h"
#include "uilink/uilink.h"

namespace yvo::uilink {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeHost;

// Runs both ends of the link in one process: the test holds the copy's RemoteWindow in root, while
// Serve runs on a thread of its own with the customer's app. Calls on root should show up as
// messages to the page, which the tests read from host; what the page sends goes in through
// app->Receive and comes out of root's events and answers. Serve returns only when one side has
// gone, so a test must let go of root or close the app before it waits for served.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    app->Receive(R"({"t":"ready"})");
    downloads =
        fs::path(::testing::TempDir()) / ("serve-" + std::to_string(::getpid())) / "Downloads" / "Varnelle";
    // Two steps up from Downloads/Varnelle is this process's own folder. With all of it gone, the
    // download folder can only be there later if Serve made it.
    fs::remove_all(downloads.parent_path().parent_path());
    root = Open(Fd(fds[0]), ::getuid(), std::make_shared<testing::FakeDesktop>());
    // The task captures the bare number and makes the Fd itself, so that Serve owns this end and
    // closes it.
    served =
        std::async(std::launch::async, [this, fd = fds[1]] { Serve(app, app, Fd(fd), downloads.string()); });
  }
  void TearDown() override {
    // Has to come before the wait: Serve reads until the link ends. A test that has already let go
    // of root can pass here again unharmed.
    root.reset();  // the copy goes
    served.wait();
    fs::remove_all(downloads.parent_path().parent_path());
  }

  // The id of the newest message of type `t` the page was sent.
  int64_t shown(const std::string& t) { return host->WaitType(t).value("id", int64_t{0}); }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  // Built from host, which must stay declared above it: members are initialised in the order of
  // declaration.
  std::shared_ptr<appui::App> app =
      std::make_shared<appui::App>(host, std::make_shared<testing::FakeDesktop>());
  std::shared_ptr<RemoteWindow> root;
  std::future<void> served;
  fs::path downloads;
};

TEST_F(ServeTest, TheCustomersWindowAnswersTheCopysQuestions) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  // AskPerm waits for the answer, so it runs on its own thread while the test acts as the
  // customer.
  std::future<Result<bool>> perm =
      std::async(std::launch::async, [&] { return root->AskPerm(ctx, "Sam", "files"); });
  const int64_t asked = shown("ask");
  EXPECT_EQ(host->WaitType("ask").value("title", ""), "Sam is asking for permission");
  EXPECT_TRUE(root->QuestionOpen());
  // The page replies with "ask"; Serve sends that over the link as "answer", under the copy's id
  // for the question.
  app->Receive(R"({"t":"ask","yes":true,"id":)" + std::to_string(asked) + "}");
  ASSERT_TRUE(perm.get().value_or(false));

  std::future<Result<consent::Answer>> answer = std::async(std::launch::async, [&] {
    return root->Ask(ctx,
                     {.TechName = "Sam", .Perms = {"view", "control"}, .Resume = true, .Elevated = true});
  });
  Json consent = host->WaitType("consent");
  EXPECT_EQ(consent.value("elevated", false), true);
  app->Receive(R"({"t":"consent","allow":true,"perms":["view","control"],"id":)" +
               std::to_string(consent.value("id", 0)) + "}");
  Result<consent::Answer> got = answer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Perms, (std::vector<std::string>{"view", "control"}));
}

TEST_F(ServeTest, TheCopysScreensShowAndTheCustomersActionsComeBack) {
  root->Connected("Sam", {"See your screen"});
  EXPECT_EQ(host->WaitType("live").value("tech", ""), "Sam");
  root->Activity("Sam took a screenshot.");
  EXPECT_EQ(host->WaitType("activity").value("text", ""), "Sam took a screenshot.");

  const fs::path mine = downloads.parent_path().parent_path() / "report.txt";
  // Serve creates the folders on its own thread and may not have got there yet.
  fs::create_directories(mine.parent_path());
  { std::ofstream(mine) << "the customer's report"; }
  app->Receive(R"({"t":"chat","text":"hello"})");
  app->Receive(R"({"t":"pause"})");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  // One thread of Serve forwards the events in order, so the chat comes before the pause.
  Result<std::optional<session::UIEvent>> chat = root->Events()->Recv(ctx);
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ((*chat)->Chat, "hello");
  Result<std::optional<session::UIEvent>> pause = root->Events()->Recv(ctx);
  ASSERT_TRUE(pause && *pause);
  EXPECT_EQ((*pause)->Pause, 1);

  // A file the customer picks reaches the copy run as root open, opened by
  // the customer's side; one it can't open stays there, with a word why.
  host->SetPick((mine.parent_path() / "gone.txt").string());
  app->Receive(R"({"t":"file"})");
  EXPECT_TRUE(host->WaitMessages([](const std::vector<Json>& msgs) {
    return msgs.back().value("text", "") == "Couldn't open gone.txt to send it: No such file or directory.";
  }));
  host->SetPick(mine.string());
  app->Receive(R"({"t":"file"})");
  // The next event is the report: for gone.txt the open failed on the customer's side, and nothing
  // was sent.
  Result<std::optional<session::UIEvent>> file = root->Events()->Recv(ctx);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->SendFile, mine.string());
  ASSERT_TRUE((*file)->SendFileOpen && (*file)->SendFileOpen->Valid());
  std::string got(64, '\0');
  // A failed read gives -1, which becomes an empty string here and not a huge size. A good one
  // cuts the 64 bytes down to the 21 read.
  got.resize(size_t(std::max<ssize_t>(0, ::pread((*file)->SendFileOpen->Get(), got.data(), got.size(), 0))));
  EXPECT_EQ(got, "the customer's report");
  EXPECT_FALSE(root->Events()->TryRecv());

  Fd folder = root->Downloads(ctx, 30s);
  ASSERT_TRUE(folder.Valid());
  struct stat a, b;
  ASSERT_EQ(::fstat(folder.Get(), &a), 0);
  ASSERT_EQ(::stat(downloads.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the customer's download folder, created by the window's side";
}

TEST_F(ServeTest, EitherSideGoingEndsTheOther) {
  std::atomic<bool> ended{false};
  root->OnEnd([&] { ended = true; });
  app->Closed();  // the customer closes the window
  ASSERT_TRUE(Wait(Context::Background(), root->Done()));
  served.wait();
  // The callback may run a moment after Done has fired.
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended) << "the copy's session goes on without its window";
}

TEST_F(ServeTest, TheCopyGoingLeavesItsEndScreen) {
  root->Ended("Session ended. Halvorn can no longer see your screen.");
  EXPECT_EQ(host->WaitType("ended").value("text", ""),
            "Session ended. Halvorn can no longer see your screen.");
  root.reset();
  served.wait();
  // Serve noted the copy's "ended" message, so it doesn't put its own notice over it; that would
  // make two.
  EXPECT_EQ(host->OfType("ended").size(), 1u) << "what the copy said last stays";
}

TEST_F(ServeTest, ACopyThatVanishesSaysSo) {
  // No "ended" was sent and the window is still open, so Serve shows its own notice.
  root.reset();
  served.wait();
  EXPECT_EQ(host->WaitType("ended").value("text", ""),
            "Varnelle stopped working as administrator. Halvorn can no longer see your screen.");
}

}  // namespace
}  // namespace yvo::uilink
