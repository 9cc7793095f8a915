/*
 * Checks the two guards of the copy that runs as root: the environment it keeps and the window
 * link it accepts. Both tests change state of the whole process, the environment in one and
 * standard input in the other, and put it back at the end. The environment is compared as a
 * complete map, so a variable that slips through fails the test as surely as a missing one.
 */
#include "app/elevated.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "app/test_files.h"

extern char** environ;

namespace yvo::app {
namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // Splits at the first equals sign, so a value with one of its own stays whole:
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus gives the value unix:path=/tmp/bus.
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

void replaceEnvironment(const std::map<std::string, std::string>& env) {
  ::clearenv();
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
}

// What the session names must not reach a process of root's: module and
// plugin folders, the library path, the session bus, the home.
TEST(CleanRootEnvironment, KeepsOnlyTheDisplayItsAuthorityAndTheStarter) {
  // Copied before anything is cleared, because later tests in this process need the real
  // environment.
  const std::map<std::string, std::string> saved = environment();
  struct Case {
    std::string name;
    std::map<std::string, std::string> given;
    std::map<std::string, std::string> kept;  // of the given ones
  };
  // Each malformed value breaks one rule: ":0;id" has text after the display number,
  // "relative/file" doesn't start with a slash, and "1000 0" isn't digits only. Such a value is
  // dropped whole, not trimmed to its valid part.
  const std::vector<Case> cases = {
      {"the display and who started the copy",
       {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/ann/.Xauthority"}, {"PKEXEC_UID", "1000"}},
       {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/ann/.Xauthority"}, {"PKEXEC_UID", "1000"}}},
      {"a display on another host", {{"DISPLAY", "host.example:10.0"}}, {{"DISPLAY", "host.example:10.0"}}},
      {"malformed ones",
       {{"DISPLAY", ":0;id"}, {"XAUTHORITY", "relative/file"}, {"PKEXEC_UID", "1000 0"}},
       {}},
      {"what names code or folders to load",
       {{"GTK_MODULES", "/tmp/evil.so"},
        {"GIO_EXTRA_MODULES", "/tmp"},
        {"GIO_MODULE_DIR", "/tmp"},
        {"GST_PLUGIN_PATH", "/tmp"},
        {"GST_PLUGIN_SYSTEM_PATH", "/tmp"},
        {"LD_LIBRARY_PATH", "/tmp"},
        {"LIBVA_DRIVERS_PATH", "/tmp"},
        {"GDK_PIXBUF_MODULE_FILE", "/tmp/loaders"},
        {"XDG_DATA_DIRS", "/tmp"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus"},
        {"HOME", "/home/ann"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"GST_DEBUG_DUMP_DOT_DIR", "/etc"}},
       {}},
  };
  // The expected home, names and shell come from the user database, so the HOME given in the last
  // case must not survive.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::map<std::string, std::string> own = {
      {"HOME", pw->pw_dir},
      {"USER", pw->pw_name},
      {"LOGNAME", pw->pw_name},
      {"SHELL", pw->pw_shell},
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LANG", "C.UTF-8"},
      {"GIO_MODULE_DIR", ""},  // no GIO module at all
      {"GIO_USE_VFS", "local"},
      {"GSETTINGS_BACKEND", "memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replaceEnvironment(c.given);
    cleanRootEnvironment();
    std::map<std::string, std::string> want = own;
    // insert never replaces an existing key, so the values in `own` would win over a kept one of
    // the same name.
    want.insert(c.kept.begin(), c.kept.end());
    EXPECT_EQ(environment(), want);
  }
  replaceEnvironment(saved);
}

// The administrator copy shows its window only through the socket the
// customer who started it handed over, and only to continue a session.
TEST(RunElevatedWindow, RefusesAnyOtherWindow) {
  struct Case {
    std::string name;
    std::string starter;              // PKEXEC_UID
    // A function, so that each case opens a fresh descriptor just before it becomes standard
    // input.
    std::function<int()> standardIn;  // what standard input is made of
    bool joinNow;
  };
  // The peer's credentials are recorded when the pair is made, so they can still be read after the
  // other end is closed.
  auto pairPeer = [] {  // a socket pair made by this process, so its peer runs as this user
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    return fds[0];
  };
  auto streamPeer = [] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    return fds[0];
  };
  auto devNull = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  const std::string me = std::to_string(::getuid()), other = std::to_string(::getuid() + 4321);
  // The cases fail at different checks. /dev/null has no socket type to read, the stream socket
  // has the wrong type, and for another user's socket the type is right but the peer's uid is 4321
  // below the starter's. The last one has a link that would be accepted, so joinNow alone makes it
  // fail.
  const std::vector<Case> cases = {
      {"no starter", "", pairPeer, true},
      {"not a socket", me, devNull, true},
      {"a stream socket", me, streamPeer, true},
      {"another user's socket", other, pairPeer, true},
      {"no session to continue", me, pairPeer, false},
  };
  // Standard input is replaced in each case, so a duplicate is kept to restore it from.
  const int saved = ::dup(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int in = c.standardIn();
    ::dup2(in, 0);
    ::close(in);
    EnvVar starter("PKEXEC_UID", c.starter);
    // Every refusal comes before the config is used, so an empty one will do.
    EXPECT_EQ(runElevatedWindow(session::Config{}, c.joinNow), 2);
  }
  ::dup2(saved, 0);
  ::close(saved);
}

}  // namespace
}  // namespace yvo::app
