/*
 * Starts real programs and checks what reached them: streams, environment, signals, process group
 * and session. Most of the work follows one path: lend the child's end of a pipe or socket to the
 * spec, spawn, drop our copy of that end, read the output to its end, then reap. Dropping the copy
 * must come before reading, because a pipe ends only when its last writer closes.
 */
#include "base/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/fd.h"

namespace yvo {
namespace {

// Reads `fd` to its end.
std::string ReadAll(const Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop as well, returning what has arrived so far.
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin. A wait interrupted by
// a signal is started again.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

SpawnSpec Sh(const std::string& script) { return {.path = "/bin/sh", .args = {"-c", script}}; }

// ASSERT macros can't be used in a function that returns a value, so a failure is recorded here
// and an empty pair goes back to the test.
FdPair Pipe() {
  Result<FdPair> p = OutputPipe();
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : FdPair{};
}

FdPair Socket() {
  Result<FdPair> p = InputSocket();
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : FdPair{};
}

TEST(SpawnTest, ShellWithPipesForEachStream) {
  FdPair in = Socket(), out = Pipe(), err = Pipe();
  // One script covers all three streams and the status: it echoes its input, writes to its error
  // stream and exits with 7.
  SpawnSpec spec = Sh("read line; echo \"got $line\"; echo oops >&2; exit 7");
  spec.in = in.child.Get();
  spec.out = out.child.Get();
  spec.err = err.child.Get();
  Result<pid_t> pid = Spawn(spec);
  ASSERT_TRUE(pid) << pid.error().Text();
  // Our copies of the child's ends go, so that its exit ends the output.
  for (FdPair* p : {&in, &out, &err}) p->child.Reset();
  // MSG_NOSIGNAL turns a write to a child that has already gone into a failed check; a SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(send(in.ours.Get(), "hello\n", 6, MSG_NOSIGNAL), 6);
  in.ours.Reset();
  EXPECT_EQ(ReadAll(out.ours), "got hello\n");
  EXPECT_EQ(ReadAll(err.ours), "oops\n");
  const int status = Reap(*pid);
  // The exit code below has meaning only if the child exited by itself, hence the ASSERT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(SpawnTest, StreamsSharedOrFromDevNull) {
  struct Case {
    std::string script;
    bool shareOutput;  // else input and error are /dev/null
    std::string out;
  };
  for (const Case& c : {
           // Both streams lead into one pipe, so the text keeps the order in which the shell wrote
           // it.
           Case{"echo out; echo err >&2", true, "out\nerr\n"},
           Case{"readlink /proc/self/fd/0 /proc/self/fd/2; cat; echo err >&2", false,
                "/dev/null\n/dev/null\n"},
       }) {
    SCOPED_TRACE(c.script);
    FdPair out = Pipe();
    // Streams not named here keep their default of -1, which gives the child /dev/null. That is
    // also why `cat` in the second script ends at once and prints nothing.
    SpawnSpec spec = {.path = "sh", .args = {"-c", c.script}, .searchPath = true, .out = out.child.Get()};
    if (c.shareOutput) spec.err = out.child.Get();
    Result<pid_t> pid = Spawn(spec);
    ASSERT_TRUE(pid) << pid.error().Text();
    out.child.Reset();
    EXPECT_EQ(ReadAll(out.ours), c.out);
    EXPECT_EQ(Reap(*pid), 0);
  }
}

TEST(SpawnTest, ExtraEnvironmentOverTheAgentsOwn) {
  ASSERT_EQ(setenv("YVO_SPAWN_TEST_A", "agent", 1), 0);
  FdPair out = Pipe();
  // The count at the end is 1 when the child's value has taken the place of the agent's; the
  // agent's variable must not be listed beside it.
  SpawnSpec spec = Sh("echo \"$YVO_SPAWN_TEST_A $YVO_SPAWN_TEST_B $(env | grep -c '^YVO_SPAWN_TEST_A=')\"");
  spec.env = {"YVO_SPAWN_TEST_A=child", "YVO_SPAWN_TEST_B=new"};
  spec.out = out.child.Get();
  Result<pid_t> pid = Spawn(spec);
  // The child has its own copy of the environment by now. Unsetting before the ASSERT keeps the
  // variable from leaking into later tests when the spawn fails.
  unsetenv("YVO_SPAWN_TEST_A");
  ASSERT_TRUE(pid) << pid.error().Text();
  out.child.Reset();
  EXPECT_EQ(ReadAll(out.ours), "child new 1\n");
  EXPECT_EQ(Reap(*pid), 0);
}

TEST(SpawnTest, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    bool exited;
    int code;  // exit status, or the signal
  };
  // In the last case the shell kills itself, so there is no exit status and the signal number is
  // checked instead.
  for (const Case& c : {Case{"exit 0", true, 0}, Case{"exit 3", true, 3}, Case{"kill -9 $$", false, 9}}) {
    SCOPED_TRACE(c.script);
    Result<pid_t> pid = Spawn(Sh(c.script));
    ASSERT_TRUE(pid) << pid.error().Text();
    const int status = Reap(*pid);
    ASSERT_EQ(WIFEXITED(status), c.exited);
    EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code);
  }
}

TEST(SpawnTest, ProgramThatCannotRunIsAClearError) {
  struct Case {
    SpawnSpec spec;
    std::string err;
  };
  // The last entry is a file that exists but isn't executable, so the reason differs from that of
  // a missing one.
  const Case cases[] = {
      {{.path = "/nonexistent/prog"}, "/nonexistent/prog: No such file or directory"},
      {{.path = "yvo-no-such-program", .searchPath = true}, "yvo-no-such-program: No such file or directory"},
      // A bare name is not looked up unless asked.
      {{.path = "sh"}, "sh: No such file or directory"},
      {{.path = "/etc/passwd"}, "/etc/passwd: Permission denied"},
  };
  for (const Case& c : cases) {
    Result<pid_t> pid = Spawn(c.spec);
    // A failed spawn leaves no process id, so there is nothing to reap.
    ASSERT_FALSE(pid) << c.err;
    EXPECT_EQ(pid.error().Text(), c.err);
  }
}

TEST(SpawnTest, ProcessGroupAndSession) {
  struct Case {
    bool group, session;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "group " << c.group << ", session " << c.session);
    FdPair in = Socket();
    SpawnSpec spec = Sh("cat");  // runs until its input ends
    spec.in = in.child.Get();
    spec.newProcessGroup = c.group;
    spec.newSession = c.session;
    Result<pid_t> pid = Spawn(spec);
    ASSERT_TRUE(pid) << pid.error().Text();
    // A session leader also leads a new process group, so either flag gives the child a group
    // numbered by its own id. With neither, it stays in the test's group.
    EXPECT_EQ(getpgid(*pid), c.group || c.session ? *pid : getpgrp());
    EXPECT_EQ(getsid(*pid), c.session ? *pid : getsid(0));
    // `cat` has to be alive for the two questions above; closing our end now lets it finish with
    // status 0.
    in.ours.Reset();
    EXPECT_EQ(Reap(*pid), 0);
  }
}

// SigBlk and SigIgn of the child's /proc/self/status.
std::pair<uint64_t, uint64_t> ChildSignals(std::vector<int> defaults) {
  FdPair out = Pipe();
  // grep is started directly, so /proc/self is the spawned process itself, with the signal state
  // Spawn gave it.
  SpawnSpec spec{.path = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, .searchPath = true};
  spec.out = out.child.Get();
  spec.defaultSignals = std::move(defaults);
  Result<pid_t> pid = Spawn(spec);
  EXPECT_TRUE(pid) << pid.error().Text();
  if (!pid) return {};
  out.child.Reset();
  std::istringstream lines(ReadAll(out.ours));
  EXPECT_EQ(Reap(*pid), 0);
  std::string blk, ign, name;
  // Each line is a label and a hexadecimal mask, with SigBlk before SigIgn; `name` only swallows
  // the labels.
  lines >> name >> blk >> name >> ign;
  return {std::stoull(blk, nullptr, 16), std::stoull(ign, nullptr, 16)};
}

TEST(SpawnTest, NoSignalBlockedAndChosenOnesBackToDefault) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The child must come out with nothing blocked although the spawning thread blocks SIGUSR1.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);

  // Signal n is bit n-1 of the mask: where SIGUSR2 is 12, that is bit 11, or 0x800.
  const uint64_t usr2 = uint64_t{1} << (SIGUSR2 - 1);
  const auto [blocked, ignored] = ChildSignals({});
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & usr2, usr2) << "ignored signals stay ignored unless named";
  const auto [blockedToo, ignoredNow] = ChildSignals({SIGUSR2});
  EXPECT_EQ(blockedToo, 0u);
  EXPECT_EQ(ignoredNow & usr2, 0u);

  // The handler and the mask belong to the test program, so both are put back for the tests that
  // follow.
  sigaction(SIGUSR2, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace yvo
