// What every feature of the handler shares: its life, the customer's
// permissions and pause, the audit record, the count of refused messages,
// and the port, the one way any of them reaches the console. Safe from any
// thread; holds no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "control/handler.h"

namespace yvo::control {

// The data channels of whichever transport is up.
class Port {
 public:
  explicit Port(const Deps& d) : send_(d.Send), room_(d.Room), resumed_(d.Resumed) {}

  // Fails when no transport is up or the send fails.
  Result<> Send(const std::string& label, const Bytes& data, bool text) const;
  Result<> SendJson(const std::string& label, const Json& v) const;
  // On "ctl"; a message that can't go is lost, as the console is gone.
  void Ctl(const Json& v) const { (void)SendJson("ctl", v); }
  void Notice(const std::string& text) const { Ctl({{"t", "notice"}, {"text", text}}); }
  // The shared wait before sending: returns once sharing is not paused and
  // at most `limit` bytes wait on `label`'s channel, woken by the resume
  // and by the channel as it drains (or when its transport goes, so that
  // the next send tells); false once `ctx` has ended.
  bool WaitRoom(const Context& ctx, const std::string& label, uint64_t limit) const;

 private:
  const std::function<Result<>(const std::string&, const Bytes&, bool)> send_;
  const std::function<Signal(const std::string&, uint64_t)> room_;
  const std::function<Signal()> resumed_;
};

class Env {
 public:
  // `d` must outlive the Env. Its context is a child of d.Ctx, ended by
  // End (or by d.Ctx).
  explicit Env(const Deps& d);

  const Deps& deps;
  const Context ctx;
  const Port port;

  void End() const { cancel_(); }
  bool has(const std::string& perm) const { return deps.Perms && deps.Perms->Has(perm); }
  bool paused() const { return deps.Paused && deps.Paused(); }
  void audit(const std::string& event, const Json& detail) const;
  void activity(const std::string& text) const;
  // Counts a refused message; audited at the first and every hundredth.
  void drop(const std::string& reason);
  int64_t dropped() const { return dropped_.load(); }

 private:
  Env(const Deps& d, std::pair<Context, CancelFunc> life);
  const CancelFunc cancel_;
  std::atomic<int64_t> dropped_{0};
};

}  // namespace yvo::control
