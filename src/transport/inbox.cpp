/*
 * Sorts each offered message by label into one of two bounded lines, and hands them to the pump
 * with loss reports ahead of both. A refused message leaves only its label in a set under a mutex,
 * and the one-slot wake channel rouses a Recv already blocked in Select.
 */
#include "transport/inbox.h"

#include "base/mutex.h"

namespace yvo::transport {

namespace {

bool isInput(const std::string& label) { return label == "ctl" || label == "ptr"; }

}  // namespace

Inbox::Inbox(size_t inputLine, size_t bulkLine)
    : input_(inputLine), bulk_(bulkLine), lost_(std::make_shared<lostLabels>()) {}

bool Inbox::Offer(ChannelMsg m) {
  // Copied first: m is moved from by the time Dropped needs the label.
  std::string label = m.Label;
  bool taken = isInput(label) ? input_.TrySend(std::move(m)) : bulk_.TrySend(std::move(m));
  if (!taken) Dropped(label);
  return taken;
}

void Inbox::Dropped(const std::string& label) {
  {
    MutexLock lock(lost_->mu);
    lost_->labels.insert(label);
  }
  (void)lost_->wake.TrySend(true);
}

Result<std::optional<ChannelMsg>> Inbox::Recv(const Context& ctx) {
  // The end first: a console that never stops sending would hide it.
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto m = TryRecv()) return m;
  std::optional<ChannelMsg> got;
  bool closed = false;
  auto take = [&](std::optional<ChannelMsg> m) {
    // An empty receive means the channel is closed, not that there is nothing yet.
    closed = !m;
    got = std::move(m);
  };
  auto woken = [&](std::optional<bool> w) { closed = !w; };
  for (;;) {
    if (Select(lost_->wake.OnRecv(woken), input_.OnRecv(take), bulk_.OnRecv(take), On(ctx.Done())) == 3) {
      return Fail(*ctx.Err());
    }
    if (closed) return std::optional<ChannelMsg>();
    if (got) return got;
    // The wake token can be stale, its label already taken by TryRecv; nothing is found then and
    // the loop waits again.
    if ((got = takeLost())) return got;
  }
}

std::optional<ChannelMsg> Inbox::TryRecv() {
  if (auto m = takeLost()) return m;
  if (auto m = input_.TryRecv()) return m;
  return bulk_.TryRecv();
}

void Inbox::Close() {
  input_.Close();
  bulk_.Close();
  lost_->wake.Close();
}

std::optional<ChannelMsg> Inbox::takeLost() {
  MutexLock lock(lost_->mu);
  if (lost_->labels.empty()) return std::nullopt;
  auto first = lost_->labels.extract(lost_->labels.begin());
  return ChannelMsg{.Label = std::move(first.value()), .Lost = true};
}

}  // namespace yvo::transport
