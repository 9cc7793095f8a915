#include "control/internal/shell_group.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fd.h"

namespace yvo::control {
namespace {

// Writes `text` to a cgroup file (one write: the kernel reads it whole).
Result<> writeFile(const std::string& path, const std::string& text) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!f.Valid() || ::write(f.Get(), text.data(), text.size()) != ssize_t(text.size()))
    return Fail(path + ": " + std::strerror(errno));
  return Ok();
}

bool isCgroup2(const std::string& dir) {
  struct statfs fs{};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool octal = s[i] == '\\' && i + 3 < s.size() &&
                       std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string newName() {
  static std::atomic<uint64_t> count{0};
  return "yvolink-terminal-" + std::to_string(::getpid()) + "." + std::to_string(++count);
}

}  // namespace

std::string OwnCgroup() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, own;
  while (std::getline(groups, line))
    if (line.starts_with("0::")) own = line.substr(3);
  if (own.empty()) return "";
  // The unified hierarchy's mount: "ID PARENT MAJ:MIN ROOT MOUNTPOINT ... - cgroup2 ...".
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    root = unescape(root);
    if (root != "/" && !own.starts_with(root + "/") && own != root) continue;
    const std::string dir = unescape(point) + (root == "/" ? own : own.substr(root.size()));
    return isCgroup2(dir) ? (dir.ends_with("/") ? dir.substr(0, dir.size() - 1) : dir) : "";
  }
  return "";
}

std::unique_ptr<shellGroup> shellGroup::Make(const std::string& parent) {
  const std::string base = parent.empty() ? OwnCgroup() : parent;
  if (base.empty() || !isCgroup2(base)) return nullptr;
  const std::string path = base + "/" + newName();
  if (::mkdir(path.c_str(), 0755) != 0) return nullptr;
  std::unique_ptr<shellGroup> g(new shellGroup(path));
  // cgroup.kill came with Linux 5.14: without it the group can't be ended at once.
  if (::access((path + "/cgroup.kill").c_str(), W_OK) != 0 || ::access((path + "/cgroup.procs").c_str(), W_OK) != 0)
    return nullptr;
  return g;
}

shellGroup::~shellGroup() { ::rmdir(path_.c_str()); }

Result<> shellGroup::Adopt(pid_t pid) { return writeFile(path_ + "/cgroup.procs", std::to_string(pid)); }

bool shellGroup::KillPass() {
  (void)writeFile(path_ + "/cgroup.kill", "1");
  std::ifstream events(path_ + "/cgroup.events");
  std::string key, value;
  while (events >> key >> value)
    if (key == "populated") return value != "0";
  return false;  // the group is gone
}

}  // namespace yvo::control
