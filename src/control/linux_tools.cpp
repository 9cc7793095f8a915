#include "control/linux_tools.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/proc.h"

namespace yvo::control {

namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 2s;  // between SIGTERM and SIGKILL, and after SIGKILL
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;
constexpr size_t kCommLen = 15;  // the kernel cuts process names to this many bytes

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Fields(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

double ToNumber(const std::string& s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The first white-space separated number of `s`; 0 when there is none.
double FirstNumber(const std::string& s) {
  const std::vector<std::string> f = Fields(s);
  return f.empty() ? 0 : ToNumber(f[0]);
}

Result<> Alive(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

// --- processes -----------------------------------------------------------------

// The name in /proc/PID/stat is cut to 15 bytes; the program's file name is
// the whole name when it starts with the cut one.
std::string FullName(const std::string& comm, const std::string& dir) {
  if (comm.size() < kCommLen) return comm;
  const std::string cmdline = ReadFile(dir + "/cmdline").value_or("");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  const std::string base = argv0.substr(argv0.rfind('/') + 1);
  return base.starts_with(comm) ? base : comm;
}

std::optional<Process> ReadProcess(int pid) {
  static const double pageSize = double(sysconf(_SC_PAGESIZE));
  static const double ticks = double(sysconf(_SC_CLK_TCK));
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  const std::optional<proc::Stat> stat = proc::ReadStat(pid);
  if (!stat || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return Process{.PID = pid,
                 .Name = FullName(stat->name, dir),
                 .MemMB = double(stat->rssPages) * pageSize / kMiB,
                 .CPU = double(stat->utime + stat->stime) / ticks,
                 .User = st.st_uid == geteuid()};
}

// --- ending a process ----------------------------------------------------------

// True when the process behind `pidfd` ends within `d`; the context's error
// when the context ends first.
Result<bool> WaitForExit(const Context& ctx, int pidfd, Duration d) {
  const Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const CancelHook hook(ctx, [fd = wake.Get()] {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });
  const Clock::time_point until = Clock::now() + d;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (poll(fds, 2, int(left)) > 0 && fds[0].revents != 0) return true;
  }
}

struct Identity {
  std::string name;  // as the process list gives it
  uid_t uid = 0;
};

// The name and owner of the process behind `pidfd`, whose number is `pid`.
// Read once the pidfd holds the process and confirmed through it afterwards:
// a process that has ended by then may have left its number to another.
// (Signal 0 to another user's process fails with EPERM: it is still there.)
Result<Identity> Identify(int pid, int pidfd) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  std::optional<std::string> comm = ReadFile(dir + "/comm");
  if (!comm || stat(dir.c_str(), &st) != 0) return Fail("no such process");
  if (comm->ends_with('\n')) comm->pop_back();
  Identity id{.name = FullName(*comm, dir), .uid = st.st_uid};
  if (syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno == ESRCH)
    return Fail("no such process");
  return id;
}

// Ends the process behind `pidfd` (a pidfd cannot reach a later process that
// reuses the number): each signal in turn, each followed by the grace.
Result<> SignalUntilGone(const Context& ctx, int pidfd) {
  for (int sig : {SIGTERM, SIGKILL}) {
    if (syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) {
      if (errno == ESRCH) return Ok();
      return Fail(std::string("could not end the process: ") + std::strerror(errno));
    }
    auto gone = WaitForExit(ctx, pidfd, kGrace);
    if (!gone) return Fail(gone.error());
    if (*gone) return Ok();
  }
  return Fail("the process did not end");
}

// --- system information --------------------------------------------------------

std::string OSName() {
  std::istringstream in(ReadFile("/etc/os-release").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return "Linux";
}

// "Key: value" lines, e.g. of /proc/meminfo or /proc/cpuinfo; the first of each key.
std::map<std::string, std::string> KeyValues(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    const size_t v = line.find_first_not_of(" \t", colon + 1);
    out.emplace(key, v == std::string::npos ? "" : line.substr(v));
  }
  return out;
}

Json Memory() {
  const auto info = KeyValues("/proc/meminfo");
  auto mb = [&](const char* key) {  // values are in kB
    auto it = info.find(key);
    return it == info.end() ? 0.0 : FirstNumber(it->second) / 1024.0;
  };
  return {{"totalMB", mb("MemTotal")},
          {"availableMB", mb("MemAvailable")},
          {"swapTotalMB", mb("SwapTotal")},
          {"swapFreeMB", mb("SwapFree")}};
}

Json CPU() {
  const auto info = KeyValues("/proc/cpuinfo");
  std::string model;
  for (const char* key : {"model name", "Model", "Hardware"}) {  // x86, then arm64 boards
    if (auto it = info.find(key); it != info.end() && model.empty()) model = it->second;
  }
  return {{"model", model}, {"cores", sysconf(_SC_NPROCESSORS_ONLN)}};
}

// /proc/self/mounts writes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The root and every file system on a local device: network mounts are left
// out, since asking them may block.
Result<Json> Disks(const Context& ctx) {
  Json out = Json::array();
  std::set<std::string> seen;
  std::istringstream in(ReadFile("/proc/self/mounts").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (auto alive = Alive(ctx); !alive) return Fail(alive.error());
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 3) continue;
    const std::string mount = Unescape(f[1]);
    if ((!f[0].starts_with("/dev/") && mount != "/") || !seen.insert(mount).second) continue;
    struct statvfs vfs;
    if (statvfs(mount.c_str(), &vfs) != 0 || vfs.f_blocks == 0) continue;
    out.push_back({{"mount", mount},
                   {"fs", f[2]},
                   {"totalGB", double(vfs.f_blocks) * double(vfs.f_frsize) / kGiB},
                   {"freeGB", double(vfs.f_bavail) * double(vfs.f_frsize) / kGiB}});
  }
  return out;
}

std::string UserName() {
  char buf[4096];
  passwd pw, *found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(geteuid());
}

Json Load() {
  const std::vector<std::string> f = Fields(ReadFile("/proc/loadavg").value_or(""));
  Json out = Json::array();
  for (size_t i = 0; i < 3 && i < f.size(); ++i) out.push_back(ToNumber(f[i]));
  return out;
}

}  // namespace

Result<std::string> LinuxTools::Kill(const Context& ctx, int pid) {
  if (auto alive = Alive(ctx); !alive) return Fail(alive.error());
  if (pid <= 1 || pid == getpid()) return Fail("that process can't be ended");
  const Fd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.Valid())
    return Fail(errno == ESRCH ? "no such process" : std::string("pidfd_open: ") + strerror(errno));
  Result<Identity> id = Identify(pid, pidfd.Get());
  if (!id) return Fail(id.error());
  if (id->uid != geteuid()) return Fail("that process belongs to another user");
  if (Result<> ended = SignalUntilGone(ctx, pidfd.Get()); !ended) return Fail(ended.error());
  return std::move(id->name);
}

Result<std::vector<Process>> LinuxTools::Processes(const Context& ctx) {
  std::vector<Process> out;
  for (pid_t pid : proc::Pids()) {
    if (auto alive = Alive(ctx); !alive) return Fail(alive.error());
    if (std::optional<Process> p = ReadProcess(pid)) out.push_back(std::move(*p));
  }
  if (out.empty()) return Fail("could not list processes");
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) { return a.PID < b.PID; });
  return out;
}

Result<Json> LinuxTools::SysInfo(const Context& ctx) {
  if (auto alive = Alive(ctx); !alive) return Fail(alive.error());
  utsname u{};
  uname(&u);
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  auto disks = Disks(ctx);
  if (!disks) return Fail(disks.error());
  return Json{{"hostname", u.nodename},
              {"os", OSName()},
              {"kernel", std::string(u.sysname) + " " + u.release},
              {"arch", u.machine},
              {"user", UserName()},
              {"desktop", desktop != nullptr ? desktop : ""},
              {"uptimeS", FirstNumber(ReadFile("/proc/uptime").value_or(""))},
              {"load", Load()},
              {"cpu", CPU()},
              {"memory", Memory()},
              {"disks", std::move(*disks)}};
}

}  // namespace yvo::control
