#include "rtc/internal/incoming.h"

#include <gtest/gtest.h>

namespace yvo::rtc {
namespace {

using transport::ChannelMsg;
using transport::Inbox;

Bytes numbered(size_t i) { return Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}; }

TEST(OfferIncoming, SizeLimit) {
  struct Case {
    size_t size;
    bool delivered;
  };
  for (auto c : {Case{0, true}, Case{kMaxIncoming, true}, Case{kMaxIncoming + 1, false}}) {
    Inbox in;
    EXPECT_EQ(OfferIncoming(in, "file", Bytes(c.size, 7), false), c.delivered) << c.size;
    std::optional<ChannelMsg> m = in.TryRecv();
    ASSERT_TRUE(m) << c.size;
    EXPECT_EQ(m->Lost, !c.delivered) << c.size;  // a message too big is word of a drop
    EXPECT_EQ(m->Label, "file");
    EXPECT_FALSE(in.TryRecv());
  }
}

// Each line, filled: the newest is dropped, the rest come in order, and the
// drop is reported before them.
TEST(OfferIncoming, AFullLineDropsTheNewestAndSaysSo) {
  struct Case {
    std::string label;
    size_t line;
  };
  for (const Case& c : {Case{"ctl", Inbox::kInputLine}, Case{"ptr", Inbox::kInputLine},
                        Case{"file", Inbox::kBulkLine}, Case{"term", Inbox::kBulkLine}}) {
    SCOPED_TRACE(c.label);
    Inbox in;
    for (size_t i = 0; i < c.line; ++i) ASSERT_TRUE(OfferIncoming(in, c.label, numbered(i), true));
    EXPECT_FALSE(OfferIncoming(in, c.label, Bytes{0xff}, true));
    std::optional<ChannelMsg> report = in.TryRecv();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->Lost);
    EXPECT_EQ(report->Label, c.label);
    EXPECT_TRUE(report->Data.empty());
    for (size_t i = 0; i < c.line; ++i) {
      auto m = in.TryRecv();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Data, numbered(i));
      EXPECT_EQ(m->Label, c.label);
      EXPECT_FALSE(m->Lost);
    }
    EXPECT_FALSE(in.TryRecv());
  }
}

// A flood of file chunks fills only its own line: a key-up after it is
// kept and handed over first.
TEST(OfferIncoming, BulkDataNeitherDropsNorDelaysInput) {
  Inbox in;
  for (size_t i = 0; i < Inbox::kBulkLine + 50; ++i) (void)OfferIncoming(in, "file", numbered(i), false);
  std::string keyUp = R"({"t":"key","code":"ShiftLeft","down":false})";
  ASSERT_TRUE(OfferIncoming(in, "ctl", Bytes(keyUp.begin(), keyUp.end()), true));
  ASSERT_TRUE(OfferIncoming(in, "ptr", Bytes{'{', '}'}, true));
  std::vector<std::string> first;
  for (int i = 0; i < 4; ++i) {
    auto m = in.Recv(Context::Background());
    ASSERT_TRUE(m && *m);
    first.push_back((*m)->Label + ((*m)->Lost ? " lost" : ""));
  }
  EXPECT_EQ(first, (std::vector<std::string>{"file lost", "ctl", "ptr", "file"}));
}

TEST(Inbox, CloseEndsTheReceiver) {
  Inbox in;
  in.Close();
  auto m = in.Recv(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  EXPECT_FALSE(OfferIncoming(in, "ctl", Bytes{'x'}, true));
}

}  // namespace
}  // namespace yvo::rtc
