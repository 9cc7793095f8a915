// A context that ends on Ctrl+C or the termination signal.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"

namespace yvo::app {

// While it exists, SIGINT and SIGTERM cancel its context instead of ending
// the process; destroying it restores their usual effect.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
};

}  // namespace yvo::app
