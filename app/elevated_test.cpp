#include "app/elevated.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

extern char** environ;

namespace yvo::app {
namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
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
  const std::map<std::string, std::string> saved = environment();
  struct Case {
    std::string name;
    std::map<std::string, std::string> given;
    std::map<std::string, std::string> kept;  // of the given ones
  };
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
    want.insert(c.kept.begin(), c.kept.end());
    EXPECT_EQ(environment(), want);
  }
  replaceEnvironment(saved);
}

}  // namespace
}  // namespace yvo::app
