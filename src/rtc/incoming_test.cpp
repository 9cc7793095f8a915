#include "rtc/internal/incoming.h"

#include <gtest/gtest.h>

namespace yvo::rtc {
namespace {

TEST(OfferIncoming, SizeLimit) {
  struct Case {
    size_t size;
    bool delivered;
  };
  for (auto c : {Case{0, true}, Case{kMaxIncoming, true}, Case{kMaxIncoming + 1, false}}) {
    Chan<transport::ChannelMsg> in(kIncomingQueue);
    EXPECT_EQ(OfferIncoming(in, "file", Bytes(c.size, 7), false), c.delivered) << c.size;
    EXPECT_EQ(in.Len(), c.delivered ? 1u : 0u) << c.size;
  }
}

TEST(OfferIncoming, FullQueueDropsTheNewestAndKeepsOrder) {
  Chan<transport::ChannelMsg> in(kIncomingQueue);
  for (size_t i = 0; i < kIncomingQueue; ++i) {
    ASSERT_TRUE(OfferIncoming(in, "ctl", Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}, true));
  }
  EXPECT_FALSE(OfferIncoming(in, "ctl", Bytes{0xff}, true));
  for (size_t i = 0; i < kIncomingQueue; ++i) {
    auto m = in.TryRecv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data, (Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    EXPECT_EQ(m->Label, "ctl");
    EXPECT_TRUE(m->Text);
  }
  EXPECT_FALSE(in.TryRecv());
}

}  // namespace
}  // namespace yvo::rtc
