/*
 * Runs the process and system calls of LinuxTools against the live machine, with no fakes: the
 * test program itself and children it forks serve as the processes. Sleeper starts such a child,
 * returns only once the child is ready to be signalled, and kills and collects it at the end of
 * the scope. Kill is judged by the signal that ended the child, which the test can read because it
 * is the parent. The remaining tests check refusals, the shape of the system information and
 * contexts that end before or during a call.
 */
#include "control/linux_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace yvo::control {
namespace {

using namespace std::chrono_literals;

// A child that runs `sleep 60`, ending it when the test is done with it.
class Sleeper {
 public:
  struct Options {
    bool ignoreTerm = false;  // SIGTERM is ignored (kept across exec): only SIGKILL ends it
    uid_t uid = uid_t(-1);    // run as that user (the test must be root for that)
    bool exec = true;         // false: a copy of this test program waits instead of sleep
  };
  Sleeper() : Sleeper(Options{}) {}
  explicit Sleeper(Options o) {
    int exec[2];  // closed by the exec, so that the child is sleep once we read the end
    // On failure pid_ stays -1, so the destructor has nothing to kill or wait for.
    if (pipe2(exec, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // This has to come before the exec: sleep does not set the disposition itself, it only
      // inherits it.
      if (o.ignoreTerm) signal(SIGTERM, SIG_IGN);
      if (o.uid != uid_t(-1) && setuid(o.uid) != 0) _exit(126);
      if (!o.exec) {
        // Without an exec nothing closes this copy of the write end, so the child does it by hand;
        // otherwise the parent would wait in read for ever.
        close(exec[1]);
        for (;;) pause();
      }
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent's own write end has to go first, or the read below would never see the end of the
    // pipe.
    close(exec[1]);
    char c;
    // Nothing is ever written: read returns 0 once the last write end is closed, by the exec or by
    // the child's exit. Only an interrupted read is tried again.
    while (read(exec[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(exec[0]);
  }
  // The check on pid_ matters: kill with -1 would signal every process the user may signal. Reap
  // sets it to -1, so a child already collected is left alone here.
  ~Sleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  pid_t Pid() const { return pid_; }
  // The signal that ended it.
  int Reap() {
    // Stays 0, which is no signal, when waitpid fails or the child exits by itself.
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once waited for, the pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

template <typename T>
std::string ErrorOf(const Result<T>& r) {
  // Success gives an empty text, so a single comparison checks both that a call worked and, when
  // it didn't, shows why.
  return r ? "" : r.error().Text();
}

TEST(LinuxToolsTest, ProcessesIncludeOurOwn) {
  LinuxTools tools;
  auto list = tools.Processes(Context::Background());
  ASSERT_TRUE(list) << list.error().Text();
  const auto self =
      std::find_if(list->begin(), list->end(), [](const Process& p) { return p.PID == getpid(); });
  ASSERT_NE(self, list->end());
  // Longer than the 15 bytes the kernel keeps of a name.
  EXPECT_EQ(self->Name, "linux_tools_test");
  EXPECT_TRUE(self->User);
  // Wide bounds: they catch a wrong unit, such as bytes or kilobytes in place of megabytes, not an
  // exact size.
  EXPECT_GT(self->MemMB, 0.5);
  EXPECT_LT(self->MemMB, 100000);
  EXPECT_GE(self->CPU, 0);
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                             [](const Process& a, const Process& b) { return a.PID < b.PID; }));
}

TEST(LinuxToolsTest, KillEndsOurChildAndNamesIt) {
  struct Case {
    Sleeper::Options options;
    const char* name;  // as the process list gives it: whole, not cut to 15 bytes
    int signal;
  };
  // The last case forks without an exec, so the child keeps this program's name. That name has 16
  // bytes and would come out as "linux_tools_tes" if it were cut to 15.
  const Case cases[] = {
      {{}, "sleep", SIGTERM},
      {{.ignoreTerm = true}, "sleep", SIGKILL},
      {{.exec = false}, "linux_tools_test", SIGTERM},
  };
  LinuxTools tools;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper child(c.options);
    Result<std::string> name = tools.Kill(Context::Background(), child.Pid());
    ASSERT_EQ(ErrorOf(name), "");
    EXPECT_EQ(*name, c.name);
    // Works only while Kill leaves the child's exit status uncollected; if it had waited for the
    // child, waitpid would fail here and Reap would return 0.
    EXPECT_EQ(child.Reap(), c.signal);
  }
}

TEST(LinuxToolsTest, KillRefusals) {
  LinuxTools tools;
  struct Case {
    int pid;
    const char* err;
  };
  // To the kill system call, 0 means the caller's own process group and -7 means group 7, so these
  // must be refused before any signal is sent. The last pid is above the highest one Linux hands
  // out.
  for (const Case& c : {Case{1, "that process can't be ended"}, Case{0, "that process can't be ended"},
                        Case{-7, "that process can't be ended"},
                        Case{getpid(), "that process can't be ended"}, Case{0x3fffffff, "no such process"}}) {
    EXPECT_EQ(ErrorOf(tools.Kill(Context::Background(), c.pid)), c.err) << c.pid;
  }
}

TEST(LinuxToolsTest, KillRefusesOtherUsersProcesses) {
  // Root may signal anybody, so the kernel would not stop the call below: the refusal has to come
  // from Kill's own check of the owner.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  LinuxTools tools;
  Sleeper other({.uid = 65534});
  EXPECT_EQ(ErrorOf(tools.Kill(Context::Background(), other.Pid())), "that process belongs to another user");
  EXPECT_EQ(kill(other.Pid(), 0), 0) << "still running";
}

TEST(LinuxToolsTest, SysInfoKeys) {
  LinuxTools tools;
  auto info = tools.SysInfo(Context::Background());
  ASSERT_TRUE(info) << info.error().Text();
  for (const char* key : {"hostname", "os", "kernel", "arch", "user", "desktop"})
    EXPECT_TRUE((*info)[key].is_string()) << key;
  EXPECT_FALSE((*info)["hostname"].get<std::string>().empty());
  EXPECT_TRUE((*info)["kernel"].get<std::string>().starts_with("Linux "));
  EXPECT_GT((*info)["uptimeS"].get<double>(), 0);
  EXPECT_EQ((*info)["load"].size(), 3u);
  EXPECT_GE((*info)["cpu"]["cores"].get<int>(), 1);
  EXPECT_TRUE((*info)["cpu"]["model"].is_string());
  EXPECT_GT((*info)["memory"]["totalMB"].get<double>(), 0);
  EXPECT_GT((*info)["memory"]["availableMB"].get<double>(), 0);
  ASSERT_TRUE((*info)["disks"].is_array());
  ASSERT_FALSE((*info)["disks"].empty());
  // The order counts here: the root file system is expected first.
  EXPECT_EQ((*info)["disks"][0]["mount"], "/");
  EXPECT_GT((*info)["disks"][0]["totalGB"].get<double>(), 0);
}

TEST(LinuxToolsTest, EndedContext) {
  LinuxTools tools;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before the first call, so each operation has to notice that at its
  // start.
  cancel();
  Sleeper child;
  EXPECT_TRUE(Is(tools.Kill(ctx, child.Pid()).error(), ErrCanceled));
  EXPECT_TRUE(Is(tools.Processes(ctx).error(), ErrCanceled));
  EXPECT_TRUE(Is(tools.SysInfo(ctx).error(), ErrCanceled));
  EXPECT_EQ(kill(child.Pid(), 0), 0) << "not signalled";
}

TEST(LinuxToolsTest, DeadlineDuringTheGraceStopsBeforeSigkill) {
  LinuxTools tools;
  Sleeper stubborn({.ignoreTerm = true});
  // The deadline must fall inside the grace Kill gives after SIGTERM. The child ignores that
  // signal, so Kill is still waiting when the 100 ms are over.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Result<std::string> r = tools.Kill(ctx, stubborn.Pid());
  // Called only after Kill has returned, so the error checked below comes from the deadline and
  // not from this cancel.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(kill(stubborn.Pid(), 0), 0) << "SIGKILL was sent";
}

}  // namespace
}  // namespace yvo::control
