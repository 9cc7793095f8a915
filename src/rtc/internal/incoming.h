// How console messages reach the session: never waiting, never too big.
#pragma once

#include <string>

#include "base/chan.h"
#include "transport/transport.h"

namespace yvo::rtc {

inline constexpr size_t kMaxIncoming = 262'144;
inline constexpr size_t kIncomingQueue = 1024;

// Offers one message to `in` without waiting; drops it (and says so) when it
// is larger than kMaxIncoming or the queue is full.
inline bool OfferIncoming(Chan<transport::ChannelMsg>& in, std::string label, Bytes data, bool text) {
  if (data.size() > kMaxIncoming) return false;
  return in.TrySend(transport::ChannelMsg{std::move(label), std::move(data), text});
}

}  // namespace yvo::rtc
