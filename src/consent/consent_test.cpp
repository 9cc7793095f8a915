#include "consent/consent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/crypto.h"

namespace yvo::consent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DescribeTest, KnownPermissions) {
  // The texts are repeated here rather than taken from the code, so a change of wording in
  // Describe has to be made in both places.
  struct Case {
    const char* perm;
    const char* text;
  } cases[] = {
      {"view", "See your screen"},
      {"control", "Use your mouse and keyboard"},
      {"clipboard", "Copy and paste between your computer and theirs"},
      {"chat", "Chat with you"},
      {"files", "Send files to you and copy files from your computer"},
      {"terminal", "Run commands and diagnostic tools (every command is logged)"},
      {"elevate", "Work as administrator (admin programs)"},
      {"record", "Record the session (kept for 90 days, then deleted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.perm), c.text) << c.perm;
  EXPECT_EQ(Describe("beta"), std::nullopt);
  EXPECT_EQ(Describe("View"), std::nullopt);
  EXPECT_EQ(Describe(""), std::nullopt);
}

TEST(RuleTest, GrantsOnlyWhatWasOfferedAmongTheScreenPermissions) {
  struct Case {
    std::string name;
    std::vector<std::string> offered, ticked, onlyOffered, granted;
  } cases[] = {
      {"ticks within the offer", {"view", "control", "files"}, {"files", "view"}, {"files", "view"},
       {"view", "files"}},
      {"view without its tick", {"view", "chat"}, {"chat"}, {"chat"}, {"view", "chat"}},
      {"not offered", {"view", "chat"}, {"control", "files"}, {}, {"view"}},
      {"never on the first question", {"view", "terminal", "record"}, {"terminal", "record", "elevate"}, {},
       {"view"}},
      {"each once", {"view", "chat"}, {"chat", "chat", "view", "view"}, {"chat", "view"}, {"view", "chat"}},
      {"view not offered", {"control"}, {"control", "view"}, {"control"}, {"control"}},
      {"unknown names", {"view", "View", ""}, {"View", ""}, {}, {"view"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnlyOffered(c.offered, c.ticked), c.onlyOffered) << c.name;
    EXPECT_EQ(Granted(c.offered, c.ticked), c.granted) << c.name;
  }
  EXPECT_EQ(Offerable({"files", "terminal", "view", "beta", "files"}), (std::vector<std::string>{"files", "view"}));
  EXPECT_TRUE(SharesScreen({"chat", "view"}));
  EXPECT_FALSE(SharesScreen({"chat", "control"}));
  EXPECT_FALSE(SharesScreen({}));
}

TEST(HintTest, EveryScreenPermissionAndNothingElse) {
  for (const std::string& p : ScreenPerms) EXPECT_NE(Hint(p).value_or(""), "") << p;
  EXPECT_EQ(Hint("files"), "Saved in Downloads › Varnelle");
  EXPECT_EQ(Hint("terminal"), std::nullopt);
  EXPECT_EQ(Hint("beta"), std::nullopt);
}

TEST(SignTest, SignsTheDocumentedText) {
  auto keys = crypto::GenerateEd25519();
  ASSERT_TRUE(keys);
  auto sig = Sign(keys->Private, "sid-1", "jti-0123456789abcdef", "decline", {}, 1700000000);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 86u);
  std::string text = "yvoc1-consent\nsid-1\njti-0123456789abcdef\ndecline\n\n1700000000";
  EXPECT_EQ(SignedText("sid-1", "jti-0123456789abcdef", "decline", {}, 1700000000), text);
  EXPECT_TRUE(crypto::VerifyEd25519(keys->Public, text, *DecodeBase64Url(*sig)));
  auto allowSig = Sign(keys->Private, "s", "j", "allow", {"chat", "view"}, 5);
  EXPECT_TRUE(crypto::VerifyEd25519(keys->Public, "yvoc1-consent\ns\nj\nallow\nchat,view\n5",
                                    *DecodeBase64Url(*allowSig)));
}

// Leaves JobRef empty and both flags false, the plain first request; tests that need more set it
// themselves.
Request Req(std::string tech, std::vector<std::string> perms) {
  Request r;
  r.TechName = std::move(tech);
  r.Perms = std::move(perms);
  return r;
}

// Starts with the newline that makes the blank line after the bullets, so an expected message is
// opening, heading, bullets and this, joined without separators.
const std::string kClosing =
    "\nYou can end the session at any time with End session in the Varnelle window.\n\n"
    "Only allow this if you are talking to Halvorn right now. If someone else asked you to run this, click "
    "No.\n\n"
    "Allow Halvorn to connect?";

TEST(MessageTest, FullText) {
  Request req = Req("Alex Doe", {"view", "control"});
  req.JobRef = "J-7";
  EXPECT_EQ(Message(req),
            "Alex Doe from Halvorn (job J-7) is asking to connect to your computer.\n\n"
            "If you allow it, they will be able to:\n"
            "  \xe2\x80\xa2 See your screen\n"
            "  \xe2\x80\xa2 Use your mouse and keyboard\n" +
                kClosing);
}

TEST(MessageTest, Openings) {
  struct Case {
    const char* name;
    std::string job;
    bool resume, elevated;
    std::string opening;
  } cases[] = {
      {"plain", "", false, false, "Alex from Halvorn is asking to connect to your computer.\n\n"},
      {"elevated alone changes nothing", "", false, true,
       "Alex from Halvorn is asking to connect to your computer.\n\n"},
      {"resume", "", true, false, "Reconnect to Alex from Halvorn?\n\n"},
      {"resume with job", "J-1", true, false, "Reconnect to Alex from Halvorn (job J-1)?\n\n"},
      {"resume elevated", "J-1", true, true,
       "Reconnect to Alex from Halvorn (job J-1)?\n\nVarnelle is now running as administrator.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position, so the order must stay that of Request's fields: TechName, JobRef,
    // Perms, Resume, Elevated.
    Request req{"Alex", c.job, {"chat"}, c.resume, c.elevated};
    EXPECT_EQ(Message(req),
              c.opening + "If you allow it, they will be able to:\n  • Chat with you\n" + kClosing);
  }
}

// Order comes from the request, not from the description table, where view stands before terminal.
TEST(MessageTest, Bullets) {
  struct Case {
    const char* name;
    std::vector<std::string> perms;
    std::string bullets;
  } cases[] = {
      {"one line each, in request order",
       {"terminal", "view"},
       "  • Run commands and diagnostic tools (every command is logged)\n  • See your screen\n"},
      {"names without description are left out",
       {"view", "beta", "chat"},
       "  • See your screen\n  • Chat with you\n"},
      {"empty request keeps heading and closing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(Req("Sam", c.perms)),
              "Sam from Halvorn is asking to connect to your computer.\n\n"
              "If you allow it, they will be able to:\n" +
                  c.bullets + kClosing);
  }
}

// Unlike Message, the question keeps a permission without a description and shows its name, as
// with "beta".
TEST(PermQuestionTest, Texts) {
  struct Case {
    const char* perm;
    const char* text;
  } cases[] = {
      {"view", "Sam from Halvorn is asking to: see your screen.\n\nAllow this?"},
      {"terminal",
       "Sam from Halvorn is asking to: run commands and diagnostic tools (every command is logged).\n\nAllow "
       "this?"},
      {"record",
       "Sam from Halvorn is asking to: record the session (kept for 90 days, then deleted).\n\n"
       "A red \"Recording\" label shows while it's on.\n\nAllow this?"},
      {"elevate",
       "Sam from Halvorn is asking to: work as administrator (admin programs).\n\n"
       "Your system will then ask for an administrator's password. Varnelle restarts itself as administrator "
       "and asks you to reconnect.\n\nAllow this?"},
      {"beta", "Sam from Halvorn is asking to: beta.\n\nAllow this?"},
      // Only the first byte is lowered, and only when it is a letter.
      {"Beta-X", "Sam from Halvorn is asking to: beta-X.\n\nAllow this?"},
      {"", "Sam from Halvorn is asking to: .\n\nAllow this?"},
  };
  for (const auto& c : cases) EXPECT_EQ(PermQuestion("Sam", c.perm), c.text) << c.perm;
}

// The terminal's input as a pipe: `text` is written, then the writing end is
// closed unless `keepOpen`.
class Pipe {
 public:
  explicit Pipe(const std::string& text, bool keepOpen = false) {
    EXPECT_EQ(pipe(fds_), 0);
    // Written before anyone reads, so the text must fit the pipe's buffer or the write would
    // block; the cases here are a few bytes long.
    EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Without a writer left, a read past the text gives end of input; with keepOpen it waits.
    if (!keepOpen) CloseWriter();
  }
  ~Pipe() {
    CloseWriter();
    close(fds_[0]);
  }
  // The -1 makes a second call do nothing: the constructor may have closed this end before the
  // destructor tries.
  void CloseWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // The reader gets the bare descriptor, which ~Pipe closes, so the Pipe has to outlive it; the
  // tests declare the Pipe first.
  std::shared_ptr<LineReader> Reader() const { return std::make_shared<LineReader>(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

TEST(TerminalTest, AsksOnOutput) {
  Pipe in("yes\n");
  std::ostringstream out;
  Terminal term(in.Reader(), out);
  Request req = Req("Alex", {"view"});
  ASSERT_TRUE(term.Ask(Context::Background(), req));
  // Checks the question whole: a newline before it and none after the prompt, so the answer is
  // typed on the prompt's own line.
  EXPECT_EQ(out.str(), "\n" + Message(req) + "\nType yes to allow, anything else to decline: ");
}

TEST(TerminalTest, Answers) {
  // Spaces, tabs, CR and the no-break space are trimmed and case is ignored, then the rest must be
  // yes or y. "yes" without a newline still allows, because Ask takes what came before the end of
  // input.
  struct Case {
    const char* name;
    std::string input;
    bool allow;
  } cases[] = {
      {"yes with spaces around", " Yes \n", true},
      {"lone Y", "Y\n", true},
      {"yes with CR LF", "yes\r\n", true},
      {"upper case with tab and no-break space", "\tYES\u00a0\n", true},
      {"yes then end of input", "yes", true},
      {"yes followed by words", "yes please\n", false},
      {"no", "no\n", false},
      {"empty line", "\n", false},
      {"end of input", "", false},
      {"only the first line counts", "no\nyes\n", false},
      {"yes inside", "oyes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in(c.input);
    std::ostringstream out;
    Terminal term(in.Reader(), out);
    auto answer = term.Ask(Context::Background(), Req("Alex", {"view", "chat"}));
    // A refusal is a successful result with Allow false, so even end of input must not fail here.
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->Allow, c.allow);
    if (c.allow) {
      EXPECT_THAT(answer->Perms, ElementsAre("view", "chat"));
    } else {
      EXPECT_THAT(answer->Perms, IsEmpty());
    }
  }
}

TEST(TerminalTest, GrantsOnlyScreenPermissionsInRequestOrder) {
  struct Case {
    std::vector<std::string> asked;
    std::vector<std::string> granted;
  } cases[] = {
      {{"view", "terminal", "files"}, {"view", "files"}},
      {{"files", "record", "control", "elevate", "view", "beta"}, {"files", "control", "view"}},
      {{"terminal"}, {}},
  };
  for (const auto& c : cases) {
    Pipe in("y\n");
    std::ostringstream out;
    Terminal term(in.Reader(), out);
    auto answer = term.Ask(Context::Background(), Req("Alex", c.asked));
    ASSERT_TRUE(answer);
    // Allow and Perms are separate: a yes to terminal alone gives Allow true with empty Perms.
    EXPECT_TRUE(answer->Allow);
    EXPECT_EQ(answer->Perms, c.granted);
  }
}

TEST(TerminalTest, EachQuestionReadsOneLine) {
  // All the input is in the pipe from the start, so the reader must keep " y" for the second
  // question instead of losing it with the first.
  Pipe in("no\n y\n");
  std::ostringstream out;
  Terminal term(in.Reader(), out);
  Request req = Req("Alex", {"view"});
  auto first = term.Ask(Context::Background(), req);
  auto second = term.Ask(Context::Background(), req);
  auto third = term.Ask(Context::Background(), req);
  ASSERT_TRUE(first && second && third);
  EXPECT_FALSE(first->Allow);
  EXPECT_TRUE(second->Allow);
  EXPECT_FALSE(third->Allow);  // end of input
}

TEST(TerminalTest, ContextEndWhileWaitingIsTheOnlyError) {
  // The open writer keeps the read waiting; a closed one would give end of input, which is a
  // refusal and no error.
  Pipe in("", /*keepOpen=*/true);
  std::ostringstream out;
  Terminal term(in.Reader(), out);
  Request req = Req("Alex", {"view"});

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Whether the cancel lands before or during the wait, the outcome is the same.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto answer = term.Ask(ctx, req);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), ErrCanceled));

  auto [expired, cancel2] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  // The same terminal is asked again, so a cancelled wait must leave the reader usable; this time
  // the deadline ends the wait, and the error differs.
  answer = term.Ask(expired, req);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), ErrDeadlineExceeded));
  cancel2();
}

}  // namespace
}  // namespace yvo::consent
