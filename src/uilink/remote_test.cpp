// The window link as the administrator copy sees it: what a process of the
// customer's may make the copy run as root do, and what it may not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/fake_host.h"
#include "uilink/internal/wire.h"
#include "uilink/uilink.h"

namespace yvo::uilink {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Plays the customer's side by hand against a live RemoteWindow: the fixture keeps one end of a
// socket pair in ui_ and gives the other to Open. Messages go out as raw text through
// SendDatagram, so malformed and oversized ones reach the copy too. What the copy made of them is
// read from its event and code channels, QuestionOpen and the count of ends; uiRecv reads what it
// sent to the window. Ask and AskPerm wait for a reply, so those tests answer from a second
// thread.
class RemoteTest : public ::testing::Test {
 protected:
  // Some tests call this again for a fresh link: the old customer's end is closed and the old
  // window let go, but ends_ keeps its count. The customer is the user running the test.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ui_.Reset(fds[1]);
    root_ = Open(Fd(fds[0]), ::getuid(), std::make_shared<testing::FakeDesktop>());
    root_->OnEnd([this] { ++ends_; });
  }

  // What the customer's side sends, as raw text.
  void uiSend(const std::string& raw, int fd = -1) { ASSERT_TRUE(SendDatagram(ui_.Get(), raw, fd)); }
  // The next message the copy sent; null when none came within a while.
  Json uiRecv() {
    pollfd p{.fd = ui_.Get(), .events = POLLIN};
    // A copy that hung up also wakes poll; RecvPacket then finds nothing, and the result is null
    // just as after five seconds of silence.
    if (::poll(&p, 1, 5000) != 1) return nullptr;
    std::optional<Packet> got = RecvPacket(ui_.Get());
    if (!got) return nullptr;
    return ParseObject(got->data).value_or(nullptr);
  }
  // Everything the copy did with what it was sent since `ends` ends had
  // been counted. Messages are handled in order, so a last chat line marks
  // the point where the copy has handled them all.
  std::vector<std::string> drained(int ends) {
    uiSend(R"({"t":"chat","text":"mark"})");
    std::vector<std::string> out;
    // Up to 1000 rounds with 5 ms between empty ones, so about five seconds when nothing arrives.
    for (int i = 0; i < 1000; ++i) {
      std::optional<session::UIEvent> e = root_->Events()->TryRecv();
      if (!e) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (e->Chat == "mark") break;
      // The checks don't exclude each other: an event that carried two things would add two
      // entries and fail the comparison.
      if (!e->Chat.empty()) out.push_back("chat " + e->Chat);
      if (e->Pause != 0) out.push_back("pause " + std::to_string(e->Pause));
      if (!e->SendFile.empty()) out.push_back("file " + e->SendFile + (e->SendFileOpen ? " (open)" : ""));
    }
    // Ends, codes and questions don't come through the event channel, so they stand after the
    // events here, whatever order they happened in.
    for (int i = ends; i < ends_; ++i) out.push_back("end");
    if (root_->Codes().TryRecv()) out.push_back("code");
    if (root_->QuestionOpen()) out.push_back("question open");
    return out;
  }

  Fd ui_;
  std::shared_ptr<RemoteWindow> root_;
  // Raised by the OnEnd callback, which may run on another thread than the one reading it.
  std::atomic<int> ends_{0};
};

TEST_F(RemoteTest, TakesOnlyWhatTheCustomerCouldDo) {
  // All of `sent` goes out before the result is looked at. `done` is in the wording of drained; an
  // empty list means that the copy acted on none of it.
  struct Case {
    std::string name;
    std::vector<std::string> sent;
    std::vector<std::string> done;
  };
  const std::string longChat = R"({"t":"chat","text":")" + std::string(kMaxChat + 1, 'x') + R"("})";
  const std::vector<Case> cases = {
      {"chat", {R"({"t":"chat","text":"hello"})"}, {"chat hello"}},
      {"pause and resume",
       {R"({"t":"pause","yes":true})", R"({"t":"pause","yes":false})"},
       {"pause 1", "pause -1"}},
      {"ending", {R"({"t":"end"})"}, {"end"}},
      {"the window's own question", {R"({"t":"question","yes":true})"}, {"question open"}},
      {"a code: this copy runs one session", {R"({"t":"code","code":"123456"})"}, {}},
      {"a file by its path",
       {R"({"t":"file","path":"/etc/shadow"})", R"({"t":"sendFile","path":"/etc/shadow"})"},
       {}},
      {"a chat too long", {longChat}, {}},
      {"an empty chat", {R"({"t":"chat","text":""})"}, {}},
      {"a pause without its value", {R"({"t":"pause"})", R"({"t":"pause","yes":"true"})"}, {}},
      {"not JSON, or not an object", {"pause", "[1]", R"("end")"}, {}},
      {"an unknown message", {R"({"t":"shell","cmd":"id"})", R"({"t":"perm","perm":"terminal"})"}, {}},
      {"an answer to nothing asked", {R"({"t":"answer","id":1,"yes":true})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one link and one count: after the ending case ends_ stays at 1, and only
    // ends beyond this starting value are reported.
    const int ends = ends_;
    for (const std::string& raw : c.sent) uiSend(raw);
    EXPECT_EQ(drained(ends), c.done);
    // Takes back the question that one case leaves open, or the later cases would report it too.
    // It is handled before their messages, as the link keeps order.
    uiSend(R"({"t":"question","yes":false})");
  }
}

// A file to send comes open, named by a full path; the copy hands on that
// very descriptor and never opens the path.
TEST_F(RemoteTest, AFileComesOpenAndNamedByAFullPath) {
  const fs::path file = fs::path(::testing::TempDir()) / ("remote-file-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  // One descriptor serves all the cases: sending it gives the receiver a duplicate, and this one
  // stays open here.
  Fd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened.Valid());
  struct Case {
    std::string name, sent;
    std::vector<std::string> done;
  };
  // 4097 characters with the slash, one more than the parser's kMaxPath of 4096.
  const std::string tooLong = "/" + std::string(4096, 'a');
  const std::vector<Case> cases = {
      {"open, with its path", R"({"t":"file","path":"/home/me/a.txt"})", {"file /home/me/a.txt (open)"}},
      {"open, with a relative path", R"({"t":"file","path":"a.txt"})", {}},
      {"open, with a path too long", R"({"t":"file","path":")" + tooLong + R"("})", {}},
      {"open, without a path", R"({"t":"file"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uiSend(c.sent, opened.Get());
    EXPECT_EQ(drained(ends_), c.done);
  }
  // The path sent isn't that of the file behind the descriptor. The same device and inode at both
  // ends therefore show that the copy passed on what it was given, and didn't open the path.
  uiSend(R"({"t":"file","path":"/home/me/a.txt"})", opened.Get());
  std::optional<session::UIEvent> e;
  for (int i = 0; i < 1000 && !e; ++i, std::this_thread::sleep_for(5ms)) e = root_->Events()->TryRecv();
  ASSERT_TRUE(e && e->SendFileOpen);
  struct stat a, b;
  ASSERT_EQ(::fstat(e->SendFileOpen->Get(), &a), 0);
  ASSERT_EQ(::fstat(opened.Get(), &b), 0);
  EXPECT_EQ(std::pair(a.st_dev, a.st_ino), std::pair(b.st_dev, b.st_ino));
  fs::remove(file);
}

TEST_F(RemoteTest, AnOversizedMessageIsDroppedWhole) {
  // The text alone fills kMaxPacket, so the JSON around it takes the message over the limit.
  // RecvPacket returns an empty Packet for it and not nullopt, so the link lives on and the mark
  // still gets through.
  uiSend(R"({"t":"chat","text":")" + std::string(kMaxPacket, 'x') + R"("})");
  EXPECT_EQ(drained(0), std::vector<std::string>{});
}

// An answer counts only for the question open under its id, once.
TEST_F(RemoteTest, AnswersOnlyTheQuestionAsked) {
  // `answer` builds the reply from the id the copy chose. `counts` says whether it settles the
  // question; if not, AskPerm runs into its one second and `yes` is false.
  struct Case {
    std::string name;
    std::function<std::string(int64_t id)> answer;
    bool counts, yes;
  };
  const std::vector<Case> cases = {
      {"yes", [](int64_t id) { return R"({"t":"answer","yes":true,"id":)" + std::to_string(id) + "}"; }, true,
       true},
      {"no", [](int64_t id) { return R"({"t":"answer","yes":false,"id":)" + std::to_string(id) + "}"; }, true,
       false},
      {"another id",
       [](int64_t id) { return R"({"t":"answer","yes":true,"id":)" + std::to_string(id + 7) + "}"; }, false,
       false},
      {"a consent's answer",
       [](int64_t id) { return R"({"t":"consent","yes":true,"id":)" + std::to_string(id) + "}"; }, false,
       false},
      {"yes as text",
       [](int64_t id) { return R"({"t":"answer","yes":"yes","id":)" + std::to_string(id) + "}"; }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
    std::atomic<bool> asked{false};
    std::thread answerer([&] {
      Json q = uiRecv();
      ASSERT_EQ(q["t"], "ask");
      EXPECT_EQ(q["perm"], "terminal");
      asked = true;
      uiSend(c.answer(q["id"].get<int64_t>()));
      // uiRecv waits up to five seconds, longer than the question's one, so it is still listening
      // when the cancel comes.
      if (!c.counts) {
        EXPECT_EQ(uiRecv()["t"], "cancel") << c.name << ": the question stays until its time is up";
      }
    });
    Result<bool> got = root_->AskPerm(ctx, "Sam", "terminal");
    answerer.join();
    // Running out of time is an answer of no, not an error, so a value is there in the cases that
    // don't count as well.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.yes);
    EXPECT_FALSE(root_->QuestionOpen());
  }
}

// The window's list is a wish: only what the question offered is granted.
TEST_F(RemoteTest, AConsentGrantsOnlyWhatWasOffered) {
  struct Case {
    std::string name;
    std::string reply;  // without its id
    consent::Answer want;
  };
  // The offer is view, chat and files each time. Of terminal, elevate, files, files, the first two
  // weren't offered and files counts once; view is added, as with any yes, which leaves view and
  // files. A no grants nothing, whatever its list says.
  const std::vector<Case> cases = {
      {"as offered", R"("yes":true,"perms":["view","files"])", {true, {"view", "files"}}},
      {"more than offered",
       R"("yes":true,"perms":["terminal","elevate","files","files"])",
       {true, {"view", "files"}}},
      {"without the screen", R"("yes":true,"perms":["chat"])", {true, {"view", "chat"}}},
      {"declined with a list", R"("yes":false,"perms":["view","files"])", {false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread answerer([&] {
      Json q = uiRecv();
      ASSERT_EQ(q["t"], "consent");
      EXPECT_EQ(q["perms"], Json({"view", "chat", "files"}));
      uiSend(R"({"t":"consent","id":)" + std::to_string(q["id"].get<int64_t>()) + "," + c.reply + "}");
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<consent::Answer> got = root_->Ask(ctx, {.TechName = "Sam", .Perms = {"view", "chat", "files"}});
    answerer.join();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Allow, c.want.Allow);
    EXPECT_EQ(got->Perms, c.want.Perms);
  }
}

// The folder for received files must be the customer's own: a descriptor
// of a folder of root's would have root write there.
TEST_F(RemoteTest, TakesOnlyTheCustomersFolderForDownloads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  const fs::path dir = fs::path(::testing::TempDir()) / ("uilink-" + std::to_string(::getpid()));
  fs::create_directories(dir / "other");
  fs::create_directories(dir / "mine");
  ASSERT_EQ(::chown((dir / "other").c_str(), 4321, 4321), 0);
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::string name;
    fs::path open;  // empty: no descriptor
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the customer's folder", dir / "mine", true},
      {"another user's folder", dir / "other", false},
      {"a file", dir / "file", false},
      {"no descriptor", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh link: only the first hello counts
    // Opened without O_DIRECTORY, so that the plain file opens as well and it is the copy that has
    // to refuse it.
    Fd f(c.open.empty() ? -1 : ::open(c.open.c_str(), O_RDONLY | O_CLOEXEC));
    uiSend(R"({"t":"hello"})", f.Get());
    // This one would be acceptable by itself. A copy that took a later hello would return a folder
    // in the cases that expect none.
    Fd mine(::open((dir / "mine").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uiSend(R"({"t":"hello"})", mine.Get());  // too late
    Fd got = root_->Downloads(Context::Background(), 10s);
    EXPECT_EQ(got.Valid(), c.taken);
    struct stat a, b;
    if (got.Valid() && ::fstat(got.Get(), &a) == 0 && ::stat(c.open.c_str(), &b) == 0) {
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
  }
  fs::remove_all(dir);
}

// The window's process ending (or sending nothing, which reads the same)
// ends the session.
TEST_F(RemoteTest, TheWindowGoingEndsTheSession) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "an empty message");
    SetUp();
    // SetUp leaves the count alone, and the first round has raised it to 1.
    ends_ = 0;
    // recvmsg returns 0 for a closed peer and for an empty packet alike, so RecvPacket gives
    // nullopt both times and the reader stops.
    closed ? ui_.Reset() : uiSend("");
    ASSERT_TRUE(Wait(Context::Background(), root_->Done()));
    for (int i = 0; i < 1000 && ends_ == 0; ++i) std::this_thread::sleep_for(5ms);  // runs right after Done
    EXPECT_EQ(ends_, 1);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<bool> asked = root_->AskPerm(ctx, "Sam", "terminal");
    EXPECT_TRUE(asked && !*asked) << "a question with nobody to answer it is a no";
  }
}

}  // namespace
}  // namespace yvo::uilink
