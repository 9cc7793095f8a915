// A support session run against the in-process test broker: the setup the
// session package's tests share.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "session/config.h"
#include "testing/test_broker.h"

namespace yvo::testing {

// The join-by-code configuration the tests start from: code 123456, version
// 1.2.3 on linux, trusting `broker`'s grants and showing what happens on `ui`.
session::Config BrokerConfig(const TestBroker& broker, std::shared_ptr<session::UI> ui);

// One session at a time, on a thread of its own; cancelled and waited for
// when it is replaced or destroyed.
class SessionThread {
 public:
  ~SessionThread() { Stop(); }

  // Stops the session that runs, if any, and runs `run` with a context that
  // Cancel ends.
  void Start(std::function<Result<>(const Context&)> run);
  void Cancel();
  // Cancels the session and waits until its thread has ended.
  void Stop();
  // What the session returned; a failure when it did not return within 20 seconds.
  Result<> Wait();

 private:
  CancelFunc cancel_;
  Chan<Result<>> results_{1};
  std::jthread thread_;
};

}  // namespace yvo::testing
