/*
 * Finds processes by scanning their command lines, and tells whether a given one is over.
 */
#include "testing/processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/proc.h"

namespace yvo::testing {

std::vector<pid_t> ProcessesRunning(const std::string& text) {
  std::vector<pid_t> out;
  for (pid_t pid : proc::Pids()) {
    std::string cmdline = proc::Read(pid, "cmdline", 64 * 1024);
    // The kernel separates arguments with NUL bytes; a text that spans two arguments matches only
    // after this.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(pid);
  }
  return out;
}

bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::optional<proc::Stat> stat = proc::ReadStat(pid);
  // No stat means the process went away after the check above.
  return !stat || stat->Ended();
}

std::string UniqueMark() {
  static std::atomic<int> count{0};
  return std::to_string(1000000 + ::getpid()) + "." + std::to_string(++count);
}

}  // namespace yvo::testing
