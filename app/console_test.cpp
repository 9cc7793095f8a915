/*
 * Tests the console front end at three levels. runConsoleOn runs in this process, with a pipe for
 * typing and a TestBroker playing the technician's side; consoleUI is called directly and its
 * exact output compared; and the built program is spawned with its standard input and output on
 * pipes. The broker tests follow the protocol's order: accept the link, answer the join, consent,
 * then end the session.
 */
#include "app/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "testing/fake_host.h"
#include "testing/test_broker.h"

extern char** environ;

namespace yvo::app {
namespace {

using yvo::testing::TestBroker;

// A pipe whose write end the test holds.
struct Input {
  // fds[0] is the end the console reads; fds[1] becomes -1 once end() has closed it.
  int fds[2];
  Input() { EXPECT_EQ(pipe(fds), 0); }
  // Skips a write end that end() closed already, since its number may belong to another descriptor
  // by now.
  ~Input() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }
  // Closing the only write end is what makes the reader see the end of input, after it has read
  // what was written before.
  void end() {
    close(fds[1]);
    fds[1] = -1;
  }
};

// A stream buffer that others may read while the console writes.
class SharedOut : public std::stringbuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the console goes on
  // writing.
  std::string text() {
    std::lock_guard lock(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;  // xsputn calls overflow
};

TEST(ConsoleCode, EndOfInputWhileAskingExits1) {
  // The first case ends at once, the second has a full line with one digit too few and ends at the
  // second prompt, and the third ends in the middle of a line. Three digits can't pass as a code,
  // so none gets as far as a session.
  for (const char* typed : {"", "12345\n", "123"}) {
    Input in;
    in.write(typed);
    in.end();
    std::ostringstream out;
    session::Config cfg;
    EXPECT_EQ(runConsoleOn(Context::Background(), cfg, std::make_shared<LineReader>(in.fds[0]), out), 1);
    EXPECT_NE(out.str().find("Enter the 6-digit code your Halvorn technician gives you: "),
              std::string::npos);
  }
}

TEST(ConsoleCode, AsksAgainUntilSixDigitsThenJoins) {
  TestBroker broker;
  Input in;
  // Five digits are refused and asked for again; the spaces in the second line are dropped, giving
  // 123456. Both lines wait in the pipe until the console reads them.
  in.write("12345\n12 34 56\n");
  SharedOut buf;
  std::ostream out(&buf);
  session::Config cfg;
  cfg.BrokerURL = broker.Url();
  cfg.TrustedKeys = broker.TrustedKeys();
  // Declared after the pipe, buffer and stream it uses, so a failed ASSERT that returns early
  // joins the thread before they are destroyed.
  std::jthread console([&] {
    EXPECT_EQ(runConsoleOn(Context::Background(), cfg, std::make_shared<LineReader>(in.fds[0]), out), 0);
  });
  auto link = broker.Accept();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Join()["code"], "123456");
  link->SendJoinOk();
  // Spaces around the answer and a capital letter still count as yes.
  in.write("  Yes \n");
  auto consent = link->ReadType("agent.consent");
  ASSERT_TRUE(consent);
  EXPECT_EQ((*consent)["decision"], "allow");
  link->Send({{"t", "session.end"}, {"reason", "ended_by_tech"}});
  // The closing message is printed after the session returns, so the output is complete only once
  // the thread has finished.
  console.join();
  std::string text = buf.text();
  size_t prompts = 0;
  // Moving one character past each match lets find reach the next one. Two prompts are expected:
  // one for 12345 and one for the line that was accepted.
  for (size_t at = 0; (at = text.find("Enter the 6-digit code", at)) != std::string::npos; ++at) ++prompts;
  EXPECT_EQ(prompts, 2u);
  EXPECT_NE(text.find("Alex Doe from Halvorn is asking to connect to your computer."), std::string::npos);
  EXPECT_NE(text.find("] Session ended: your technician ended the session.\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Session ended. Halvorn can no longer see your screen.\n"));
}

TEST(ConsoleUI, PrintsTimedLines) {
  std::ostringstream out;
  consoleUI ui(out, "");
  ui.Status("Connecting");
  ui.Activity("did a thing");
  ui.Chat("Alex", "hello");
  ui.Recording(true);
  ui.Recording(false);
  std::istringstream lines(out.str());
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // Five calls give four lines, because Recording(false) prints nothing.
  ASSERT_EQ(got.size(), 4u);
  // The time prefix is 11 characters, as in "[09:05:07] ": colons at 3 and 6, the bracket at 9 and
  // the text from 11. "Connecting" therefore makes a line of 21. Sizes count bytes, so the
  // bullet's several bytes are counted alike on both sides.
  auto timed = [](const std::string& l, const std::string& rest) {
    return l.size() == 11 + rest.size() && l[0] == '[' && l[3] == ':' && l[6] == ':' && l[9] == ']' &&
           l.substr(11) == rest;
  };
  EXPECT_TRUE(timed(got[0], "Connecting")) << got[0];
  EXPECT_TRUE(timed(got[1], "• did a thing")) << got[1];
  EXPECT_TRUE(timed(got[2], "Alex: hello")) << got[2];
  EXPECT_EQ(got[3], "*** This session is being recorded. ***");
  // The event channel exists but takes nothing, as the console has no buttons to report.
  EXPECT_FALSE(ui.Events()->TrySend({}));
}

TEST(ConsoleUI, NamesTheEndKeysWhereItSaysTheScreenIsShared) {
  const std::string shared =
      "Your screen is being shared with Alex Doe from Halvorn. Close this window to end the session.";
  struct Case {
    std::string keys, status, want;
  };
  // The hint needs both a key combination and the sharing status; the second and third cases each
  // lack one of them.
  for (const Case& c : {Case{"Ctrl+Alt+Shift+E", shared, shared + " Or press Ctrl+Alt+Shift+E."},
                        Case{"", shared, shared}, Case{"Ctrl+Alt+Shift+E", "Connecting", "Connecting"}}) {
    std::ostringstream out;
    consoleUI(out, c.keys).Status(c.status);
    // Drops the 11 characters of the time, which changes from run to run.
    EXPECT_EQ(out.str().substr(11), c.want + "\n") << c.keys;
  }
}

// Where the system asks its own question (the portal's), the terminal says
// which choice to make and waits for the answer.
TEST(ConsoleUI, WaitsForTheSystemsQuestion) {
  struct Case {
    std::string name;
    // `question` is whether the system asks one of its own; `screen` and `control` are what the
    // answer grants.
    bool question, screen, control;
    std::string refusal;
    bool wantControl;
    std::string error;  // empty: ready
    std::string said;
  };
  const std::string screenOnly =
      "Your computer now asks whether to share your screen (\u201cRemote Desktop\u201d): choose \u201cShare\u201d.\n";
  const std::string withControl =
      screenOnly + "In that question, switch on \u201cAllow Remote Interaction\u201d before you choose \u201cShare\u201d.\n";
  // The first case grants nothing and is still ready, because EnsureReady returns before printing
  // or asking. In the last, the screen is shared and no refusal is set, so the error comes from
  // the missing control alone. The control instruction is expected only where control is wanted.
  const Case cases[] = {
      {"a settings desktop has nothing to wait for", false, false, false, "", true, "", ""},
      {"shared with control", true, true, true, "", true, "", withControl},
      {"shared, screen only", true, true, false, "", false, "", screenOnly},
      {"turned down", true, false, false, "the system's question was closed without sharing the screen", true,
       "the system's question was closed without sharing the screen", withControl},
      {"shared without the input asked for", true, true, false, "", true,
       "remote interaction wasn't allowed in the system's question", withControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<testing::FakeDesktop>();
    if (c.question) desktop->AskInQuestion();
    desktop->Grant(c.screen, c.control);
    desktop->Refuse(c.refusal);
    std::ostringstream out;
    consoleUI ui(out, "", desktop);
    Result<> ready = ui.EnsureReady(Context::Background(), {.Screen = true, .Control = c.wantControl});
    EXPECT_EQ(ready ? "" : ready.error().Text(), c.error);
    EXPECT_EQ(out.str(), c.said);
  }
}

// The program itself, driven through pipes as a customer's terminal would be.
class Program {
 public:
  // The pipes are close-on-exec, so the child keeps only the copies that dup2 puts on 0 and 1; an
  // inherited write end of its own input would stop it from ever seeing the end of that input.
  // Standard error stays the test's.
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), YVOLINK_BINARY);
    std::vector<char*> argv;
    // These pointers go into the strings of `args`, which must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, YVOLINK_BINARY, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here so that reading its output ends when it exits, instead of
    // blocking on a write end this process still holds.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Ends and reaps a child that exitStatus() hasn't collected, so a failed test leaves no process
  // behind.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }
  void type(const std::string& s) { ASSERT_EQ(write(in_, s.data(), s.size()), (ssize_t)s.size()); }
  // Reads output until `text` appeared; the whole output so far.
  std::string waitFor(const std::string& text) {
    for (;;) {
      // Searches everything read so far, so text that came in with an earlier read is found
      // without reading again.
      if (seen_.find(text) != std::string::npos) return seen_;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      // At the end of output or on an error it returns what there is; the caller's own check then
      // fails and shows the text is missing.
      if (n <= 0) return seen_;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }
  void signal(int sig) { kill(pid_, sig); }
  int exitStatus() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process is reaped and its id may be used again, so the destructor must not signal it.
    pid_ = -1;
    // -1 stands for an end by a signal, which no normal exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string seen_;
};

TEST(Program, JoinsFromTheTerminalAndEndsOnCtrlC) {
  TestBroker broker;
  Program agent(
      {"-console", "-code", "123456", "-broker", broker.Url(), "-trust", broker.Key().TrustEntry()});
  auto link = broker.Accept();
  ASSERT_TRUE(link);
  link->SendJoinOk();
  // Waiting for the question shows that the join went through and the program is ready for the
  // answer.
  std::string shown = agent.waitFor("Type yes to allow, anything else to decline: ");
  EXPECT_NE(shown.find("DEVELOPMENT BUILD: trusts development keys. Not for customers.\n"),
            std::string::npos);
  EXPECT_NE(shown.find("  • See your screen\n"), std::string::npos);
  agent.type("yes\n");
  auto consent = link->ReadType("agent.consent");
  ASSERT_TRUE(consent);
  EXPECT_TRUE(link->ConsentSignatureValid(*consent));
  // The code came from the command line, so there was no prompt and SIGINT is already handled as
  // the end of the session: the broker is told and the program exits with 0.
  agent.signal(SIGINT);
  auto end = link->ReadType("session.end");
  ASSERT_TRUE(end) << agent.waitFor("Halvorn can no longer see your screen.\n");
  EXPECT_EQ((*end)["reason"], "ended_by_customer");
  EXPECT_NE(agent.waitFor("Halvorn can no longer see your screen.\n").find("Session ended."),
            std::string::npos);
  EXPECT_EQ(agent.exitStatus(), 0);
}

TEST(Program, PrintsWhyTheJoinFailed) {
  TestBroker broker;
  Program agent(
      {"-console", "-code", "123456", "-broker", broker.Url(), "-trust", broker.Key().TrustEntry()});
  auto link = broker.Accept();
  ASSERT_TRUE(link);
  link->Send({{"t", "join.error"}, {"code", "invalid"}});
  std::string shown = agent.waitFor("Please check it with your technician.\n");
  EXPECT_NE(shown.find("That code wasn't recognised. Please check it with your technician.\n"),
            std::string::npos);
  // A refused join is a reported outcome, not a failure of the program, so the status is still 0.
  EXPECT_EQ(agent.exitStatus(), 0);
}

}  // namespace
}  // namespace yvo::app
