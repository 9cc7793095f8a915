// Everything a terminal's shell started, wherever it went: its descendants
// by parent links, whatever shares the shell's session, and whatever carries
// the terminal's mark in its environment (a daemon that left the session and
// was orphaned to init). Killing it takes several passes, as killing a
// parent hands its children to init. The agent is not made a subreaper:
// then every program that leaves a child behind (xclip, which owns the
// clipboard from the background) would leave us a zombie to reap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace yvo::control {

// What one pass knows of a process, from /proc.
struct procEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  uint64_t start = 0;  // start time in clock ticks: tells a reused pid apart
  bool zombie = false;
  bool marked = false;  // its environment holds the terminal's mark
};

// The members of the tree rooted at `shell` among `procs`: the shell,
// processes of its session, marked ones, those in `known` (pid and start
// time) and the descendants of all of these.
std::vector<procEntry> treeMembers(const std::vector<procEntry>& procs, pid_t shell,
                                   const std::map<pid_t, uint64_t>& known);

// One terminal's tree. Not thread-safe: the terminal serialises its passes.
class processTree {
 public:
  // `mark` is the "NAME=value" entry the shell's environment carries.
  processTree(pid_t shell, std::string mark) : shell_(shell), mark_(std::move(mark)) {}

  // SIGKILLs every live member (the shell's owner reaps the shell; init
  // the rest). Returns how many were still alive and signalled. Never
  // blocks.
  int killPass();

 private:
  std::vector<procEntry> scan() const;

  pid_t shell_;
  std::string mark_;
  std::map<pid_t, uint64_t> known_;  // every member seen so far
};

}  // namespace yvo::control
