#include "transport/rooms.h"

#include <gtest/gtest.h>

namespace yvo::transport {
namespace {

TEST(RoomsTest, ChecksFireOnlyTheirChannelsWaitersWithRoom) {
  Rooms rooms;
  Signal file = rooms.Add("file", 1000);
  Signal fileLow = rooms.Add("file", 10);
  Signal term = rooms.Add("term", 1000);
  rooms.Check("file", 1001);
  EXPECT_FALSE(file.Fired());
  rooms.Check("file", 1000);  // at the limit is room
  EXPECT_TRUE(file.Fired());
  EXPECT_FALSE(fileLow.Fired());
  EXPECT_FALSE(term.Fired());
  rooms.Check("file", 0);
  EXPECT_TRUE(fileLow.Fired());
  EXPECT_FALSE(term.Fired());
}

TEST(RoomsTest, CloseFiresEveryWaiterAndLaterOnes) {
  Rooms rooms;
  Signal before = rooms.Add("term", 0);
  rooms.Close();
  EXPECT_TRUE(before.Fired());
  EXPECT_TRUE(rooms.Add("file", 0).Fired());
}

}  // namespace
}  // namespace yvo::transport
