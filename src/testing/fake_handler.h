// A control handler for session tests: records what the live session asks
// of it and keeps the dependencies it was given, so a test can call them as
// the real handler would (send on a channel, audit, restart, hello, ...).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "control/handler.h"
#include "testing/fake_transport.h"

namespace yvo::testing {

class FakeHandler final : public control::Handler {
 public:
  FakeHandler(control::Deps deps, std::shared_ptr<EventLog> log) : deps_(std::move(deps)), log_(std::move(log)) {}

  void Handle(const std::string& label, const Bytes& data, bool text) override;
  void CustomerChat(const std::string& text) override;
  void ReleaseInput() override;
  void TransportStopped() override;
  void PermsChanged() override;
  void OfferFile(const std::string& path, std::shared_ptr<Fd> opened) override;
  void Close() override;

  const control::Deps& Deps() const { return deps_; }
  // "handle ctl <data>", "chat <text>", "release", "transport stopped", "perms changed", "offer <path>", "close".
  std::vector<std::string> Calls() const;
  const Changes& Changed() const { return changes_; }

 private:
  void record(const std::string& call);

  control::Deps deps_;
  std::shared_ptr<EventLog> log_;
  Changes changes_;
  mutable Mutex mu_;
  std::vector<std::string> calls_ YVO_GUARDED_BY(mu_);
};

// Makes FakeHandlers for the session and keeps the last one.
class FakeHandlers {
 public:
  explicit FakeHandlers(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}
  control::Factory Factory();
  size_t Count() const;
  // Waits until `n` handlers were made; the last one, or null.
  FakeHandler* WaitFor(size_t n) const;

 private:
  std::shared_ptr<EventLog> log_;
  Changes changes_;
  mutable Mutex mu_;
  FakeHandler* last_ YVO_GUARDED_BY(mu_) = nullptr;  // owned by the session
  size_t made_ YVO_GUARDED_BY(mu_) = 0;
};

}  // namespace yvo::testing
