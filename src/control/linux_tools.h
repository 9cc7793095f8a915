// The Linux tools provider: the process list from /proc, system information
// and ending a process of the agent's own user.
#pragma once

#include <vector>

#include "control/interfaces.h"

namespace yvo::control {

// Stateless; any thread may call any operation. Each returns the context's
// error once it has ended.
class LinuxTools final : public Tools {
 public:
  // SIGTERM, then SIGKILL when the process is still there after a short
  // grace; returns the process's name as the process list gives it.
  // Refuses pid 1 and below, the agent itself and processes of other users.
  Result<std::string> Kill(const Context& ctx, int pid) override;
  // Every process: memory is the resident set, `User` is true for the
  // agent's own user's processes. Ordered by pid; no window titles.
  Result<std::vector<Process>> Processes(const Context& ctx) override;
  // "hostname", "os", "kernel", "arch", "user", "desktop", "uptimeS",
  // "load" (1, 5, 15 minutes), "cpu" {"model", "cores"}, "memory"
  // {"totalMB", "availableMB", "swapTotalMB", "swapFreeMB"} and "disks"
  // [{"mount", "fs", "totalGB", "freeGB"}] of the local file systems.
  Result<Json> SysInfo(const Context& ctx) override;
};

}  // namespace yvo::control
