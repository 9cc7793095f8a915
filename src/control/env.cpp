#include "control/internal/env.h"

namespace yvo::control {

Result<> Port::Send(const std::string& label, const Bytes& data, bool text) const {
  if (!send_) return Fail("not connected");
  return send_(label, data, text);
}

Result<> Port::SendJson(const std::string& label, const Json& v) const {
  std::string s = Encode(v);
  return Send(label, Bytes(s.begin(), s.end()), true);
}

bool Port::WaitRoom(const Context& ctx, const std::string& label, uint64_t limit) const {
  if (resumed_ && !Wait(ctx, resumed_())) return false;
  if (!room_) return !ctx.Err();
  Signal room = room_(label, limit);
  // Room and the end together: the end wins, so nothing goes after it.
  bool ok = Wait(ctx, room).has_value() && !ctx.Err();
  room.Fire();  // given up when ctx ended first: the transport then drops its waiter
  return ok;
}

Env::Env(const Deps& d) : Env(d, WithCancel(d.Ctx)) {}

Env::Env(const Deps& d, std::pair<Context, CancelFunc> life)
    : deps(d), ctx(std::move(life.first)), port(d), cancel_(std::move(life.second)) {}

void Env::audit(const std::string& event, const Json& detail) const {
  if (deps.Audit) deps.Audit(event, detail);
}

void Env::activity(const std::string& text) const {
  if (deps.UI) deps.UI->Activity(text);
}

void Env::drop(const std::string& reason) {
  int64_t n = ++dropped_;
  if (n == 1 || n % 100 == 0) audit("perm_refused", {{"what", reason}, {"count", n}});
}

}  // namespace yvo::control
