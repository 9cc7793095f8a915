#include "control/internal/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string_view>

#include "base/proc.h"

namespace yvo::control {

namespace {

// A mark further in than this is not looked for: environments are small.
constexpr size_t kMaxEnviron = 256 * 1024;

bool hasEntry(std::string_view environ, std::string_view entry) {
  while (!environ.empty()) {
    size_t end = environ.find('\0');
    if (environ.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return false;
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
  for (pid_t pid : proc::Pids()) {
    std::optional<proc::Stat> st = proc::ReadStat(pid);
    if (!st) continue;  // gone meanwhile
    procEntry e{.pid = pid, .ppid = st->ppid, .sid = st->sid, .start = st->start, .zombie = st->Ended()};
    if (!e.zombie) e.marked = hasEntry(proc::Read(pid, "environ", kMaxEnviron), mark_);
    out.push_back(e);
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
