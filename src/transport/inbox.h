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
#include "base/mutex.h"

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
  explicit Inbox(size_t inputLine = kInputLine, size_t bulkLine = kBulkLine);

  // Never blocks, for the stack's callbacks. False when the message was
  // dropped (its line is full, or the inbox closed).
  bool Offer(ChannelMsg m);

  // Reports a message on `label` that never reached the inbox: once, however
  // many are lost before the pump hears of it.
  void Dropped(const std::string& label);

  // The next message: reports of drops first (a ChannelMsg with Lost set and
  // no data), then input, then bulk data. Empty once closed.
  Result<std::optional<ChannelMsg>> Recv(const Context& ctx);

  // The next message in the same order, without waiting.
  std::optional<ChannelMsg> TryRecv();

  // Ends the pump's Recv; later messages are dropped.
  void Close();

 private:
  struct lostLabels {
    Mutex mu;
    std::set<std::string> labels YVO_GUARDED_BY(mu);  // dropped, not yet reported
    Chan<bool> wake{1};            // the pump looks at labels again
  };

  std::optional<ChannelMsg> takeLost();

  Chan<ChannelMsg> input_, bulk_;
  std::shared_ptr<lostLabels> lost_;
};

}  // namespace yvo::transport
