// The kernel's view of processes, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yvo::proc {

// The fields of /proc/<pid>/stat this program uses.
struct Stat {
  std::string name;  // cut to 15 bytes by the kernel
  char state = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  uint64_t utime = 0;  // clock ticks
  uint64_t stime = 0;
  uint64_t start = 0;  // clock ticks after boot: tells a reused pid apart
  uint64_t rssPages = 0;

  // A zombie (its parent has yet to reap it) or dead.
  bool Ended() const { return state == 'Z' || state == 'X'; }
};

// The text of /proc/<pid>/stat, parsed; the name may hold spaces and
// parentheses. Empty when the text is cut short.
std::optional<Stat> ParseStat(std::string_view text);

// The stat of `pid`; empty when there is no such process.
std::optional<Stat> ReadStat(pid_t pid);

// Up to `limit` bytes of /proc/<pid>/<file>; empty when it can't be read
// (gone, another user's, a zombie's environment).
std::string Read(pid_t pid, std::string_view file, size_t limit = 4096);

// The processes /proc lists now.
std::vector<pid_t> Pids();

}  // namespace yvo::proc
