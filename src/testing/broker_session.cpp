/*
 * Builds a session configuration aimed at a test broker and runs one session body at a time on its
 * own thread. The body's result comes back through a one-slot channel that Start renews for each
 * run; Stop cancels before it joins.
 */
#include "testing/broker_session.h"

#include <chrono>
#include <utility>

namespace yvo::testing {

session::Config BrokerConfig(const TestBroker& broker, std::shared_ptr<session::UI> ui) {
  session::Config c;
  c.BrokerURL = broker.Url();
  c.Code = "123456";
  c.Version = "1.2.3";
  c.OS = "linux";
  c.TrustedKeys = broker.TrustedKeys();
  c.Notify = std::move(ui);
  return c;
}

void SessionThread::Start(std::function<Result<>(const Context&)> run) {
  Stop();
  // A fresh channel: a result the last session left unread is not this one's.
  results_ = Chan<Result<>>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  // The thread owns copies of the context and the channel handle, so it doesn't touch the members.
  thread_ = std::jthread([ctx, results = results_, run = std::move(run)]() mutable { results.TrySend(run(ctx)); });
}

void SessionThread::Cancel() {
  if (cancel_) cancel_();
}

void SessionThread::Stop() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

Result<> SessionThread::Wait() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  // Receiving takes the result out, so a second Wait on the same run times out.
  auto r = results_.Recv(ctx);
  if (!r) return Fail("the session did not return");
  return **r;
}

}  // namespace yvo::testing
