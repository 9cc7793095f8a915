// A cgroup (v2) of one terminal's own, which holds its shell and everything
// the shell starts, whatever session, parent or environment they take on:
// ending it ends them all. Made under the agent's own group where the
// system lets the agent write there (a delegated subtree, or root); where
// it doesn't, the terminal walks /proc instead (processTree).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace yvo::control {

class shellGroup {
 public:
  // A new empty group under `parent`, a cgroup v2 folder (empty: the
  // agent's own group); null where none can be made or ended there.
  static std::unique_ptr<shellGroup> Make(const std::string& parent);
  // Removes the group once nothing lives in it.
  ~shellGroup();
  shellGroup(const shellGroup&) = delete;
  shellGroup& operator=(const shellGroup&) = delete;

  // Moves `pid` (the shell, before it reads its first command) in.
  Result<> Adopt(pid_t pid);
  // SIGKILLs every process in the group. Returns whether any still lives
  // (the dying take a moment). Never blocks.
  bool KillPass();

 private:
  explicit shellGroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The agent's own cgroup v2 folder; empty where there is none.
std::string OwnCgroup();

}  // namespace yvo::control
