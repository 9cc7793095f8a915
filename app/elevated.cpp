#include "app/elevated.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <regex>

#include "app/window.h"
#include "permissions/readiness.h"
#include "uilink/uilink.h"

namespace yvo::app {
namespace {

using namespace std::chrono_literals;
constexpr auto kHelloWait = 5s;

const std::regex displayRE(R"(^[A-Za-z0-9._-]*:[0-9]+(\.[0-9]+)?$)");
const std::regex uidRE(R"(^[0-9]{1,9}$)");

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// PKEXEC_UID, when it names a user.
std::optional<uid_t> starter() {
  std::optional<std::string> v = env("PKEXEC_UID");
  if (!v || !std::regex_match(*v, uidRE)) return std::nullopt;
  return uid_t(std::stoul(*v));
}

// The window link on standard input, taken off it (standard input then
// reads nothing), when it is a socket pair's end whose peer is `customer`.
Fd takeLink(uid_t customer) {
  int type = 0;
  socklen_t len = sizeof type;
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (::getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET ||
      ::getsockopt(0, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 || peer.uid != customer)
    return Fd();
  Fd link(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.Valid()) ::dup2(null.Get(), 0);
  return link;
}

// Received files go under the folder the customer's side opened, held
// open for the copy's life: the path to it may change, the folder doesn't.
void receiveInto(session::Config& cfg, Fd folder, uid_t customer) {
  cfg.FilesDir.clear();  // never root's own Downloads
  const passwd* pw = ::getpwuid(customer);
  if (!folder.Valid() || !pw) return;
  const std::string held = "/proc/self/fd/" + std::to_string(folder.Release());
  cfg.FilesDir = held;
  cfg.FilesOwner = int(customer);
  cfg.FilesGroup = int(pw->pw_gid);
  std::string shown(4096, '\0');
  const ssize_t n = ::readlink(held.c_str(), shown.data(), shown.size());
  if (n > 0 && size_t(n) < shown.size()) cfg.FilesShown = shown.substr(0, size_t(n));
}

}  // namespace

void cleanRootEnvironment() {
  std::optional<std::string> display = env("DISPLAY"), authority = env("XAUTHORITY"), uid = env("PKEXEC_UID");
  ::clearenv();
  if (display && std::regex_match(*display, displayRE)) ::setenv("DISPLAY", display->c_str(), 1);
  if (authority && authority->starts_with('/')) ::setenv("XAUTHORITY", authority->c_str(), 1);
  if (uid && std::regex_match(*uid, uidRE)) ::setenv("PKEXEC_UID", uid->c_str(), 1);
  const passwd* pw = ::getpwuid(::geteuid());
  ::setenv("HOME", pw && pw->pw_dir[0] == '/' ? pw->pw_dir : "/root", 1);
  ::setenv("USER", pw ? pw->pw_name : "root", 1);
  ::setenv("LOGNAME", pw ? pw->pw_name : "root", 1);
  ::setenv("SHELL", pw && pw->pw_shell[0] == '/' ? pw->pw_shell : "/bin/sh", 1);
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  // An empty module folder: GLib loads no GIO module at all, not even the
  // system's (gvfs and dconf would reach for a session bus).
  ::setenv("GIO_MODULE_DIR", "", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

int runElevatedWindow(session::Config cfg, bool joinNow) {
  if (!joinNow) {
    std::cerr << "the administrator copy only continues a session: it takes no code\n";
    return 2;
  }
  const std::optional<uid_t> customer = starter();
  Fd link = customer ? takeLink(*customer) : Fd();
  if (!link.Valid()) {
    std::cerr << "-window-link needs the window of the customer who started this copy on standard input\n";
    return 2;
  }
  std::shared_ptr<uilink::RemoteWindow> remote =
      uilink::Open(std::move(link), *customer, cfg.Desktop ? cfg.Desktop : permissions::X11Desktop());
  receiveInto(cfg, remote->Downloads(Context::Background(), kHelloWait), *customer);
  return runWindow(remote, remote, std::move(cfg), joinNow);
}

}  // namespace yvo::app
