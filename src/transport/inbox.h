// The console's messages on their way from the transport's callbacks to the
// session's one pump. Input ("ctl", "ptr") has a line of its own that bulk
// data ("file", "term") can't fill, and the pump takes it first, so a burst
// of file chunks neither delays nor drops a key-up. A message that finds its
// line full is dropped, and the pump hears of it: held input must be let go.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"

namespace yvo::transport {

// One data-channel message. Lost: not a message but word that one or more
// on Label were dropped on the way in (Data is empty).
struct ChannelMsg {
  std::string Label;
  Bytes Data;
  bool Text = false;
  bool Lost = false;
};

class Inbox {
 public:
  static constexpr size_t kInputLine = 256;
  static constexpr size_t kBulkLine = 1024;

  // A handle: copies share the same lines.
  explicit Inbox(size_t inputLine = kInputLine, size_t bulkLine = kBulkLine)
      : input_(inputLine), bulk_(bulkLine), lost_(std::make_shared<lostLabels>()) {}

  // Never blocks, for the stack's callbacks. False when the message was
  // dropped (its line is full, or the inbox closed).
  bool Offer(ChannelMsg m) {
    std::string label = m.Label;
    bool taken = isInput(label) ? input_.TrySend(std::move(m)) : bulk_.TrySend(std::move(m));
    if (!taken) Dropped(label);
    return taken;
  }

  // Reports a message on `label` that never reached the inbox: once, however
  // many are lost before the pump hears of it.
  void Dropped(const std::string& label) {
    {
      std::lock_guard lock(lost_->mu);
      lost_->labels.insert(label);
    }
    (void)lost_->wake.TrySend(true);
  }

  // The next message: reports of drops first (a ChannelMsg with Lost set and
  // no data), then input, then bulk data. Empty once closed.
  Result<std::optional<ChannelMsg>> Recv(const Context& ctx) {
    if (auto m = TryRecv()) return m;
    std::optional<ChannelMsg> got;
    bool closed = false;
    auto take = [&](std::optional<ChannelMsg> m) {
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
      if ((got = takeLost())) return got;
    }
  }

  // The next message in the same order, without waiting.
  std::optional<ChannelMsg> TryRecv() {
    if (auto m = takeLost()) return m;
    if (auto m = input_.TryRecv()) return m;
    return bulk_.TryRecv();
  }

  // Ends the pump's Recv; later messages are dropped.
  void Close() {
    input_.Close();
    bulk_.Close();
    lost_->wake.Close();
  }

 private:
  struct lostLabels {
    std::mutex mu;
    std::set<std::string> labels;  // guarded by mu: dropped, not yet reported
    Chan<bool> wake{1};            // the pump looks at labels again
  };

  static bool isInput(const std::string& label) { return label == "ctl" || label == "ptr"; }

  std::optional<ChannelMsg> takeLost() {
    std::lock_guard lock(lost_->mu);
    if (lost_->labels.empty()) return std::nullopt;
    auto first = lost_->labels.extract(lost_->labels.begin());
    return ChannelMsg{.Label = std::move(first.value()), .Lost = true};
  }

  Chan<ChannelMsg> input_, bulk_;
  std::shared_ptr<lostLabels> lost_;
};

}  // namespace yvo::transport
