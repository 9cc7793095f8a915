/*
 * Translates a SpawnSpec into the arguments of posix_spawn and starts the program. FileActions
 * carries the three streams, SpawnAttr the signal, group and session settings, and childEnv the
 * merged environment. The argument and environment arrays only borrow their strings, so the spec
 * and environ must stay unchanged until the call returns.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cstring>
#include <string_view>

extern char** environ;

namespace yvo {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  // A copy would make two destructors free the same underlying object.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // `fd` becomes `target` in the child, or /dev/null when it is -1.
  void Attach(int fd, int target) {
    if (fd >= 0) {
      // The duplicate made by dup2 doesn't inherit close-on-exec, so `fd` itself may carry that
      // flag and the stream still survives the exec.
      posix_spawn_file_actions_adddup2(&fa_, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  const posix_spawn_file_actions_t* Get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  explicit SpawnAttr(const SpawnSpec& spec) {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : spec.defaultSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK;
    // The sets stored above have no effect until their flag is set.
    if (!spec.defaultSignals.empty()) flags |= POSIX_SPAWN_SETSIGDEF;
    if (spec.newProcessGroup) {
      // Group 0 stands for the child's own process id, which makes it the leader of a new group.
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The agent's environment with `extra` over it; points into `extra` and
// environ, so both must outlive it.
std::vector<char*> childEnv(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Keeping the "=" in the key stops "PATH" from matching "PATH_X=1". An entry without "=" gets
    // an empty key, which every string starts with; the check for an empty key below keeps such an
    // entry from being dropped.
    std::string_view key = entry.substr(0, eq == std::string_view::npos ? 0 : eq + 1);  // "NAME="
    bool replaced = !key.empty() && std::ranges::any_of(extra, [&](const std::string& x) { return x.starts_with(key); });
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& x : extra) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

}  // namespace

Result<pid_t> Spawn(const SpawnSpec& spec) {
  FileActions fa;
  fa.Attach(spec.in, 0);
  fa.Attach(spec.out, 1);
  fa.Attach(spec.err, 2);
  const SpawnAttr attr(spec);
  std::vector<char*> argv;
  // By convention the first argument is the program's name; here it is the path as given.
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = childEnv(spec.env);
  pid_t pid = 0;
  auto spawn = spec.searchPath ? posix_spawnp : posix_spawn;
  // glibc's posix_spawn reports a failed exec here, as its error number.
  if (int err = spawn(&pid, spec.path.c_str(), fa.Get(), attr.Get(), argv.data(), env.data()); err != 0)
    return Fail(spec.path + ": " + std::strerror(err));
  return pid;
}

}  // namespace yvo
