// How console messages reach the session: never waiting, never too big.
#pragma once

#include <string>

#include "transport/inbox.h"

namespace yvo::rtc {

inline constexpr size_t kMaxIncoming = 262'144;

// Offers one message to `in` without waiting; drops it (and says so) when it
// is larger than kMaxIncoming or its line is full.
inline bool OfferIncoming(transport::Inbox& in, std::string label, Bytes data, bool text) {
  if (data.size() > kMaxIncoming) {
    in.Dropped(label);
    return false;
  }
  return in.Offer(transport::ChannelMsg{std::move(label), std::move(data), text});
}

}  // namespace yvo::rtc
