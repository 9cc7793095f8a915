// What the control handler needs from the computer: laser drawing, the
// clipboard, diagnostic tools, the terminal's shell and restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace yvo::control {

class Laser {
 public:
  virtual ~Laser() = default;
  virtual void Point(double x, double y) = 0;                           // 0..1 each
  virtual void Mark(const std::vector<std::pair<double, double>>& pts) = 0;  // 2 to 2,000 points
  virtual void Clear() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> Get() = 0;
  virtual uint32_t Seq() = 0;  // change count
  virtual Result<> Set(const std::string& text) = 0;
};

// One row of the process list. JSON keys: "pid", "name", "memMB", "cpuS",
// "title" (left out when empty), "user".
struct Process {
  int PID = 0;
  std::string Name;
  double MemMB = 0;
  double CPU = 0;
  std::string Title;
  bool User = false;
};

// Every operation honours its context's deadline.
class Tools {
 public:
  virtual ~Tools() = default;
  // Ends process `pid` and returns the name of the process it signalled,
  // which is what gets reported: never a name the caller supplies.
  virtual Result<std::string> Kill(const Context& ctx, int pid) = 0;
  virtual Result<std::vector<Process>> Processes(const Context& ctx) = 0;
  virtual Result<Json> SysInfo(const Context& ctx) = 0;
};

class Power {
 public:
  virtual ~Power() = default;
  // Asks the customer, then restarts the computer. The handler passes
  // "normal" only: Linux has no Safe Mode to restart into or out of.
  virtual Result<> Reboot(const Context& ctx, const std::string& mode) = 0;
};

// The program and arguments of the terminal's shell; the process belongs to
// the context it was made for and is killed when that ends.
struct Command {
  std::string Path;
  std::vector<std::string> Args;
  // The cgroup v2 folder under which the shell gets a group of its own;
  // empty: the agent's own group.
  std::string CgroupParent;
};

// Empty when the computer has no shell.
using ShellFactory = std::function<std::optional<Command>(const Context& ctx)>;

}  // namespace yvo::control
