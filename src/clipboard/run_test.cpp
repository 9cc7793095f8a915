#include "clipboard/internal/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace yvo::clipboard {
namespace {

using namespace std::chrono_literals;

RunSpec Sh(const std::string& script, std::string input = "", size_t keep = 1 << 20) {
  return {.path = "/bin/sh",
          .args = {"-c", script},
          .input = std::move(input),
          .readOutput = true,
          .keepOutput = keep,
          .limit = 20s};
}

TEST(RunTest, PassesInputAndKeepsOutput) {
  EXPECT_EQ(RunProgram(Sh("cat", "h\xc3\xa9llo\n")).value_or("error"), "h\xc3\xa9llo\n");
  EXPECT_EQ(RunProgram(Sh("echo 0123456789", "", 4)).value_or("error"), "0123");
  // Output far beyond a pipe's buffer is read to the end and cut.
  EXPECT_EQ(RunProgram(Sh("head -c 3000000 /dev/zero", "", 5)).value_or("error"), std::string(5, '\0'));
  // Large input to a program that reads none of it: no SIGPIPE for us.
  EXPECT_EQ(RunProgram(Sh("exit 0", std::string(1 << 20, 'x'))).value_or("error"), "");
}

TEST(RunTest, Failures) {
  struct Case {
    RunSpec spec;
    std::string err;
  };
  const Case cases[] = {
      {Sh("exit 3"), "/bin/sh failed (exit status 3)"},
      {Sh("kill -9 $$"), "/bin/sh failed (signal 9)"},
      {{.path = "/nonexistent/xclip", .limit = 1s},
       "could not run /nonexistent/xclip: No such file or directory"},
      {{.path = "/bin/sleep", .args = {"30"}, .limit = 100ms}, "/bin/sleep did not finish in time"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = RunProgram(c.spec);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(RunTest, WaitsForTheProgramNotForItsOutputToClose) {
  // The background sleep keeps the output open far beyond the limit.
  Result<std::string> r = RunProgram(Sh("sleep 60 & echo $!"));
  ASSERT_TRUE(r) << r.error().Text();
  const pid_t sleeper = std::stoi(*r);
  ASSERT_GT(sleeper, 1);
  kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace yvo::clipboard
