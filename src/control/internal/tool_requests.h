// The technician's tool and restart requests: each runs as a task of its
// own, bounded by its own time limit or the handler's life.
#pragma once

#include "control/internal/env.h"
#include "control/internal/msg.h"
#include "control/internal/tasks.h"

namespace yvo::control {

class ToolRequests {
 public:
  explicit ToolRequests(Env& env) : env_(env) {}

  void Tool(const ctlMsg& m);
  void Reboot(const ctlMsg& m);
  // Waits for the running requests, which end with the handler's context.
  void Wait() { tasks_.Wait(); }

 private:
  Json run(const ctlMsg& m);
  Result<Json> processRows(const Context& ctx);

  Env& env_;
  Tasks tasks_{2, 4};
};

}  // namespace yvo::control
