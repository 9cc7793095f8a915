#include "control/internal/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "base/fd.h"

namespace yvo::control {

namespace {

// A mark further in than this is not looked for: environments are small.
constexpr size_t kMaxEnviron = 256 * 1024;

// Up to `limit` bytes of a /proc file; empty when it can't be read (gone,
// another user's, a zombie's environment).
std::string readProc(const std::string& path, size_t limit) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return "";
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool hasEntry(std::string_view environ, std::string_view entry) {
  while (!environ.empty()) {
    size_t end = environ.find('\0');
    if (environ.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return false;
}

// Parses /proc/<pid>/stat; the command name may hold spaces and
// parentheses, so the fields are read after its last ')'.
std::optional<procEntry> parseStat(pid_t pid, const std::string& stat) {
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  procEntry e{.pid = pid};
  char state = 0;
  std::string skip;
  fields >> state >> e.ppid >> skip >> e.sid;
  for (int i = 0; i < 15; ++i) fields >> skip;  // tty_nr .. itrealvalue
  fields >> e.start;
  if (!fields) return std::nullopt;
  e.zombie = state == 'Z' || state == 'X';
  return e;
}

}  // namespace

std::vector<procEntry> treeMembers(const std::vector<procEntry>& procs, pid_t shell,
                                   const std::map<pid_t, uint64_t>& known) {
  std::set<pid_t> in;
  for (const procEntry& p : procs) {
    auto k = known.find(p.pid);
    if (p.pid == shell || p.sid == shell || p.marked || (k != known.end() && k->second == p.start)) in.insert(p.pid);
  }
  // Descendants: parent links, until nothing more joins.
  for (bool grew = true; grew;) {
    grew = false;
    for (const procEntry& p : procs) {
      if (!in.contains(p.pid) && in.contains(p.ppid)) grew = in.insert(p.pid).second;
    }
  }
  std::vector<procEntry> out;
  for (const procEntry& p : procs) {
    if (in.contains(p.pid)) out.push_back(p);
  }
  return out;
}

std::vector<procEntry> processTree::scan() const {
  std::vector<procEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return out;
  while (dirent* d = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = "/proc/" + std::string(d->d_name);
    std::optional<procEntry> e = parseStat(static_cast<pid_t>(pid), readProc(base + "/stat", 4096));
    if (!e) continue;  // gone meanwhile
    if (!e->zombie) e->marked = hasEntry(readProc(base + "/environ", kMaxEnviron), mark_);
    out.push_back(*e);
  }
  return out;
}

int processTree::killPass() {
  const pid_t self = ::getpid();
  int alive = 0;
  for (const procEntry& m : treeMembers(scan(), shell_, known_)) {
    if (m.pid == self) continue;
    known_[m.pid] = m.start;
    // One we may not signal (a setuid program) is out of our reach: not waited for.
    if (!m.zombie && ::kill(m.pid, SIGKILL) == 0) ++alive;
  }
  return alive;
}

}  // namespace yvo::control
