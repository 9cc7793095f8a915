#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/handler.h"
#include "control/internal/shell_group.h"
#include "testing/control_rig.h"
#include "testing/processes.h"

namespace yvo::control {
namespace {

using ::testing::ElementsAre;
using yvo::testing::bytesOf;
using yvo::testing::Rig;
using ::testing::IsEmpty;

// How the terminal finds what its shell started: the shell's own cgroup
// where the machine gives one (as root, or in a delegated subtree), else the
// walk of /proc. Every test runs with each.
enum class Reach { Cgroup, Walk };

bool cgroupsHere() { return shellGroup::Make("") != nullptr; }

// The cgroup of `pid`, as /proc/PID/cgroup names it.
std::string cgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("0::")) return line.substr(3);
  return "";
}

class CommandWindowTest : public ::testing::TestWithParam<Reach> {
 protected:
  void SetUp() override {
    deps = r.Full();
    if (GetParam() == Reach::Walk) {
      // Not a cgroup folder: no group can be made there.
      deps.Shell = [](const Context& ctx) {
        std::optional<Command> c = DefaultShell(ctx);
        c->CgroupParent = ::testing::TempDir();
        return c;
      };
    } else if (!cgroupsHere()) {
      GTEST_SKIP() << "this machine gives the agent no cgroup v2 folder to write in";
    }
    r.Start(deps);
  }
  void term(const Json& j) { r.Send("term", Encode(j)); }
  void in(const std::string& line) { term({{"t", "in"}, {"data", line}}); }
  // All output so far, in order.
  std::string output() {
    std::string out;
    for (const Json& j : r.wire.Texts("term"))
      if (j.value("t", "") == "out") out += j.value("data", "");
    return out;
  }
  bool waitOutput(const std::string& part) {
    return testing::WaitUntil([&] { return output().find(part) != std::string::npos; });
  }
  Json waitExit() { return r.wire.WaitType("term", "exit"); }
  int bgPid() {
    in("sleep 1000 & echo bg=$!");
    EXPECT_TRUE(waitOutput("bg="));
    std::string out = output();
    return std::stoi(out.substr(out.find("bg=") + 3));
  }
  Rig r;
  Deps deps;  // what SetUp started the handler with
};

TEST_P(CommandWindowTest, OutputOfBothStreamsAndExitCode) {
  in("echo before open");
  EXPECT_EQ(r.Dropped(), 0);
  term({{"t", "open"}});
  term({{"t", "open"}});  // ignored while one runs
  in("echo out; echo err >&2");
  ASSERT_TRUE(waitOutput("out\nerr\n"));
  in("exit 3");
  EXPECT_EQ(waitExit(), Json({{"t", "exit"}, {"code", 3}}));
  EXPECT_EQ(output().find("before open"), std::string::npos);
  EXPECT_EQ(r.wire.Audits("terminal_opened").size(), 1u);
  EXPECT_THAT(r.ui->Activities(), ElementsAre("Sam opened a command window. Every command is logged."));
  std::vector<std::string> cmds;
  for (auto& a : r.wire.Audits("command")) cmds.push_back(a.detail["cmd"]);
  EXPECT_THAT(cmds, ElementsAre("echo out; echo err >&2", "exit 3"));

  // A later "open" starts a new shell once the exit is through.
  ASSERT_TRUE(testing::WaitUntil([&] {
    term({{"t", "open"}});
    return r.wire.Audits("terminal_opened").size() == 2;
  }));
  in("exit");
  ASSERT_TRUE(testing::WaitUntil([&] { return r.wire.Texts("term").back() == Json({{"t", "exit"}, {"code", 0}}); }));
}

// Blocked writing to its output: the pipe is full because nobody reads it.
bool blockedOnPipe(int pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("pipe_write") != std::string::npos;
}

// While the console has not taken what was sent, or sharing is paused, the
// terminal stops reading and the shell waits on its full pipe; it goes on
// once the queue drains or sharing resumes.
TEST_P(CommandWindowTest, HeldBackWhileTheTermChannelIsFullOrSharingPaused) {
  struct {
    const char* name;
    std::function<void(bool)> hold;
  } cases[] = {
      {"the channel full", [this](bool on) { r.wire.SetBuffered(on ? 1 << 20 : 0); }},
      {"sharing paused", [this](bool on) { r.Pause(on); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    term({{"t", "open"}});
    in("echo pid=$$");
    ASSERT_TRUE(waitOutput("pid="));
    std::string out = output();
    int shell = std::stoi(out.substr(out.rfind("pid=") + 4));
    size_t before = out.size();
    // The shell starts writing once held: a paused handler takes no input.
    const std::string go = "/tmp/yvo-term-go-" + std::to_string(::getpid());
    in("while [ ! -e " + go + " ]; do sleep 0.01; done; i=0; while [ $i -lt 20000 ]; do echo line-$i-of-a-long-output; i=$((i+1)); done; echo finished");
    c.hold(true);
    std::ofstream{go};
    ASSERT_TRUE(testing::WaitUntil([&] { return blockedOnPipe(shell); }));
    EXPECT_LT(output().size() - before, 64u * 1024);  // the pipe and one piece at most
    EXPECT_EQ(output().find("finished"), std::string::npos);
    c.hold(false);
    std::remove(go.c_str());
    ASSERT_TRUE(waitOutput("finished\n"));
    EXPECT_NE(output().find("line-19999-"), std::string::npos);
    r.Start(deps);  // a new handler for the next case: the old one's shell goes with it
    r.wire.Clear();
  }
}

TEST_P(CommandWindowTest, CloseKillsTheShellAndWhatItStarted) {
  term({{"t", "open"}});
  int bg = bgPid();
  in("sleep 1000");
  term({{"t", "close"}});
  EXPECT_EQ(waitExit()["code"], -1);
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::Ended(bg); }));
}

TEST_P(CommandWindowTest, HandlerCloseKillsTheShellAndWhatItStarted) {
  term({{"t", "open"}});
  int bg = bgPid();
  r.h->Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::Ended(bg); }));
  EXPECT_EQ(r.wire.Texts("term").back()["code"], -1);
}

// Each command leaves the shell's reach its own way; a sleep of a unique
// duration marks each, so that the test finds its process.
TEST_P(CommandWindowTest, HandlerCloseEndsWhatEscapedTheShell) {
  std::vector<std::pair<std::string, std::string>> commands = {
      {"setsid sleep ", " &"},                               // a session of its own
      {"sh -c '(sleep ", " &) &'"},                          // orphaned at once
      {"nohup sleep ", " >/dev/null 2>&1 &"},                // deaf to the hang-up
      {"setsid sh -c 'sleep ", " &' </dev/null >/dev/null &"},  // left the session, then orphaned
  };
  if (GetParam() == Reach::Cgroup) {
    // Left the session, orphaned, without the terminal's mark: only the
    // shell's cgroup still holds it (the walk can't find it: see README).
    commands.push_back({"setsid sh -c 'exec env -i sleep ", " &' </dev/null >/dev/null &"});
  }
  term({{"t", "open"}});
  std::vector<std::string> marks;
  for (const auto& [before, after] : commands) {
    std::string duration = testing::UniqueMark();
    marks.push_back("sleep " + duration + " ");
    in(before + duration + after);
  }
  std::vector<pid_t> pids;
  ASSERT_TRUE(testing::WaitUntil([&] {
    pids.clear();
    for (const std::string& m : marks) {
      std::vector<pid_t> found = testing::ProcessesRunning(m);
      pids.insert(pids.end(), found.begin(), found.end());
    }
    return pids.size() == marks.size();
  }));
  r.h->Close();
  for (pid_t pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::Ended(pid); }));
  }
}

TEST_P(CommandWindowTest, TheShellHasACgroupOfItsOwnWhereOneCanBeHad) {
  term({{"t", "open"}});
  in("echo pid=$$");
  ASSERT_TRUE(waitOutput("pid="));
  std::string out = output();
  const pid_t shell = std::stoi(out.substr(out.find("pid=") + 4));
  const std::string group = cgroupOf(shell);
  const std::string own = cgroupOf(::getpid());
  if (GetParam() == Reach::Walk) {
    EXPECT_EQ(group, own);
  } else {
    EXPECT_EQ(group.substr(0, group.rfind('/')), own == "/" ? "" : own);
    EXPECT_NE(group.find("/yvolink-terminal-"), std::string::npos) << group;
  }
  r.h->Close();
  const std::string folder = OwnCgroup() + group.substr(own == "/" ? 0 : own.size());
  EXPECT_TRUE(GetParam() == Reach::Walk || testing::WaitUntil([&] { return !std::filesystem::exists(folder); }))
      << folder << " is left behind";
}

TEST_P(CommandWindowTest, ShellExitEndsBackgroundCommands) {
  term({{"t", "open"}});
  int bg = bgPid();
  in("exit 0");
  EXPECT_EQ(waitExit()["code"], 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::Ended(bg); }));
}

TEST_P(CommandWindowTest, LongLinesAreCutBeforeAuditAndWrite) {
  term({{"t", "open"}});
  in("echo " + std::string(9995, 'x'));
  in("echo done");
  ASSERT_TRUE(waitOutput("done\n"));
  std::string cmd = r.wire.Audits("command").at(0).detail["cmd"];
  EXPECT_EQ(cmd.size(), 8192u);
  EXPECT_NE(output().find(std::string(8187, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(output().find(std::string(8188, 'x')), std::string::npos);
}

TEST_P(CommandWindowTest, Refusals) {
  term({{"t", "resize"}});
  r.Send("term", "{\"t\":\"in\",\"data\":\"" + std::string(16385 - 20, 'a') + "\"}");
  r.Send("term", R"({"t":"in","data":5})");
  EXPECT_EQ(r.Dropped(), 3);
  EXPECT_THAT(r.Refusals(), ElementsAre("unknown terminal message"));

  Rig noPerm;
  Deps d = noPerm.Full();
  d.Perms = std::make_shared<testing::FakePerms>(std::vector<std::string>{"view"});
  noPerm.Start(d);
  noPerm.Send("term", R"({"t":"open"})");
  EXPECT_THAT(noPerm.Refusals(), ElementsAre("terminal"));
  noPerm.h->Close();
  EXPECT_THAT(noPerm.wire.Texts("term"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Reach, CommandWindowTest, ::testing::Values(Reach::Cgroup, Reach::Walk),
                         [](const auto& info) { return info.param == Reach::Cgroup ? "Cgroup" : "Walk"; });

TEST(CommandWindowStart, FailuresReachTheConsole) {
  struct Case {
    ShellFactory shell;
    std::string text;
  };
  std::vector<Case> cases = {
      {[](const Context&) { return std::optional<Command>(); },
       "Couldn't start a command window: no shell on this computer\n"},
      {[](const Context&) { return std::optional<Command>(Command{"/no/such/shell", {}}); },
       "Couldn't start a command window: /no/such/shell: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Rig r;
    Deps d = r.Full();
    d.Shell = c.shell;
    r.Start(d);
    r.Send("term", R"({"t":"open"})");
    r.Send("term", R"({"t":"in","data":"echo"})");
    r.h->Close();
    EXPECT_THAT(r.wire.Texts("term"), ElementsAre(Json({{"t", "out"}, {"data", c.text}})));
    EXPECT_THAT(r.wire.Audits("terminal_opened"), IsEmpty());
  }
}

}  // namespace
}  // namespace yvo::control
