#include "app/this_program.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "app/resume_file.h"
#include "app/test_files.h"
#include "base/spawn.h"
#include "testing/fake_portal.h"

namespace yvo::app {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A customer's account in a fresh folder: HOME there, no XDG folders.
class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest()
      : home_("HOME", dir_.path()),
        config_("XDG_CONFIG_HOME", ""),
        cache_("XDG_CACHE_HOME", ""),
        runtime_("XDG_RUNTIME_DIR", "") {}

  session::Platform platform() {
    return linuxPlatform("/opt/Varnelle/yvolink", {.reboot = [this]() -> Result<> {
                           ++reboots_;
                           return rebootResult_;
                         }});
  }

  std::string entryPath() const { return dir_.path() + "/.config/autostart/varnelle-resume.desktop"; }

  // The ticket file the entry starts, from its Exec line.
  std::string ticketFileOf(const std::string& entry) {
    const std::string key = "\"-resume-file\" \"";
    const size_t at = entry.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return entry.substr(from, entry.find('"', from) - from);
  }

  TempDir dir_;
  EnvVar home_, config_, cache_, runtime_;
  int reboots_ = 0;
  Result<> rebootResult_ = Ok();
};

TEST_F(PlatformTest, ResumeEntryStartsThisProgramWithAPrivateTicketFileAndGoesOnceUsed) {
  session::Platform p = platform();
  ASSERT_TRUE(p.PrepareResume(ticket43, "normal"));
  const std::string entry = readAll(entryPath());
  EXPECT_EQ(modeOf(entryPath()), 0600u);
  const std::string ticketFile = ticketFileOf(entry);
  ASSERT_FALSE(ticketFile.empty()) << entry;
  EXPECT_TRUE(ticketFile.starts_with(dir_.path() + "/.cache/varnelle/")) << ticketFile;
  EXPECT_EQ(modeOf(ticketFile), 0600u);
  EXPECT_EQ(entry.find(ticket43), std::string::npos) << "the ticket itself is never in the entry";
  EXPECT_NE(entry.find("\nExec=\"/opt/Varnelle/yvolink\" "), std::string::npos) << entry;
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;

  // What the agent does when the entry starts it.
  Result<std::string> ticket = readResumeFile(ticketFile);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, ticket43);
  handover::ForgetResumeEntry(ticketFile);
  EXPECT_FALSE(fs::exists(entryPath()));
  EXPECT_FALSE(fs::exists(ticketFile));

  ASSERT_TRUE(p.Restart);
  EXPECT_TRUE(p.Restart());
  EXPECT_EQ(reboots_, 1);
  EXPECT_FALSE(p.RelaunchElevated) << "offered where nothing can start it";
}

// pkexec's part played by a shell script, run as whoever runs the tests.
TEST_F(PlatformTest, TheAdministratorCopyTakesItsTicketOrWhyNotIsSaid) {
  struct Case {
    std::string name;
    std::string script;  // $1: the ticket file
    std::string want;    // the error, or empty
    bool ended = false;  // the session has ended while the system asks
  };
  const std::string out = dir_.path() + "/taken";
  const std::vector<Case> cases = {
      {"takes the ticket and runs", "cat \"$1\" > " + out + "; rm \"$1\"; exec sleep 30", ""},
      {"password not given", "exit 126", "the administrator's password wasn't given"},
      {"not allowed", "exit 127", "the system didn't allow running as administrator"},
      {"ends without its ticket", "exit 0", "the administrator copy ended at once"},
      {"no password in time", "exec sleep 30", "nobody gave the administrator's password in time"},
      {"the session ends meanwhile", "exec sleep 30", "context canceled", true},
  };
  EnvVar noAuthority("XAUTHORITY", "");  // X's default then is in the home, which pkexec changes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv;
    pid_t started = 0;
    handover::Program program = thisProgram("/opt/Varnelle/yvolink");
    program.elevated = "/bin/true";
    session::Platform p = handover::LinuxPlatform(
        program,
        {.startAsRoot = [&](const std::vector<std::string>& a, int input) -> Result<pid_t> {
           argv = a;
           int type = 0;
           socklen_t len = sizeof type;
           EXPECT_EQ(::getsockopt(input, SOL_SOCKET, SO_TYPE, &type, &len), 0);
           EXPECT_EQ(type, SOCK_SEQPACKET) << "the window link is the copy's standard input";
           auto file = std::find(a.begin(), a.end(), "-resume-file");
           Result<pid_t> pid = Spawn({.path = "/bin/sh", .args = {"-c", c.script, "sh", *(file + 1)}, .in = input});
           if (pid) started = *pid;
           return pid;
         },
         .elevateLimit = std::chrono::milliseconds(500)});
    ASSERT_TRUE(p.RelaunchElevated);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.ended) cancel();
    Result<> r = p.RelaunchElevated(ctx, ticket43);
    handover::ElevatedCopy copy = handover::TakeElevatedCopy();
    EXPECT_EQ(copy.link.Valid(), c.want.empty()) << "the link is kept only for a copy that took over";
    if (copy.link.Valid()) {
      EXPECT_EQ(copy.pid, started);
    }
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(readAll(out), ticket43 + "\n");
      ::kill(started, SIGKILL);
      ::waitpid(started, nullptr, 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
      // Ended, or told to end: the hook never waits for a copy it can't signal.
      int status = 0;
      const pid_t reaped = ::waitpid(started, &status, 0);
      EXPECT_TRUE(reaped == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
          << "the copy was left running";
    }
    auto file = std::find(argv.begin(), argv.end(), "-resume-file");
    ASSERT_NE(file, argv.end());
    EXPECT_FALSE(fs::exists(*(file + 1))) << "the ticket file stayed";
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-elevated"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-window-link"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "/bin/true"), argv.end()) << "the program without a window";
    EXPECT_EQ(argv.at(0), "/usr/bin/env");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "XAUTHORITY=" + dir_.path() + "/.Xauthority"), argv.end());
  }
}

TEST_F(PlatformTest, CancelRemovesBothAndAnotherTicketsEntryStays) {
  session::Platform p = platform();
  ASSERT_TRUE(p.PrepareResume(ticket43, "normal"));
  const std::string ticketFile = ticketFileOf(readAll(entryPath()));
  handover::ForgetResumeEntry(dir_.path() + "/some-other-ticket");
  EXPECT_TRUE(fs::exists(entryPath()));
  p.CancelResume();
  EXPECT_FALSE(fs::exists(entryPath()));
  EXPECT_FALSE(fs::exists(ticketFile));
  p.CancelResume();  // nothing left to undo
}

TEST_F(PlatformTest, RefusalsLeaveNothingBehind) {
  session::Platform p = platform();
  for (const char* mode : {"safe", "exit_safe"}) {
    Result<> r = p.PrepareResume(ticket43, mode);
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().Text(), "only a normal restart is possible on this computer");
  }
  // The autostart folder can't be made: a file stands where it should be.
  fs::create_directories(dir_.path() + "/.config");
  writeFile(dir_.path() + "/.config/autostart", "", 0600);
  Result<> r = p.PrepareResume(ticket43, "normal");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("autostart"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/.cache/varnelle")) << "the ticket file stayed";

  rebootResult_ = Fail("the system refused the restart: Access denied");
  Result<> refused = platform().Restart();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the system refused the restart: Access denied");
}

// The restart is offered where logind answers, not where its folders are.
TEST(RealSystem, OffersTheRestartOnlyWhereLogindAnswers) {
  {
    EnvVar gone("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    EXPECT_FALSE(handover::RealSystem().reboot) << "no system bus";
  }
  testing::PrivateBus bus;  // standing in for the system bus
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  EnvVar system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  EXPECT_FALSE(handover::RealSystem().reboot) << "a bus without logind";
  ASSERT_TRUE(bus.Own("org.freedesktop.login1"));
  EXPECT_TRUE(handover::RealSystem().reboot);
}

}  // namespace
}  // namespace yvo::app
