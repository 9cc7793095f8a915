#include "transport/rooms.h"

#include <gtest/gtest.h>

namespace yvo::transport {
namespace {

auto full(uint64_t n) {
  return [n] { return n; };
}

TEST(RoomsTest, ChecksFireOnlyTheirChannelsWaitersWithRoom) {
  Rooms rooms;
  Signal file = rooms.Wait("file", 1000, full(5000));
  Signal fileLow = rooms.Wait("file", 10, full(5000));
  Signal term = rooms.Wait("term", 1000, full(5000));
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

TEST(RoomsTest, RoomThereAlreadyOrDrainedWhileAddingFiresAtOnce) {
  Rooms rooms;
  EXPECT_TRUE(rooms.Wait("file", 1000, full(1000)).Fired());
  // Full at the first look, drained before the waiter was added: the
  // channel's own drain report came too early to see it.
  int looks = 0;
  Signal drained = rooms.Wait("file", 1000, [&] { return ++looks == 1 ? uint64_t{5000} : uint64_t{0}; });
  EXPECT_TRUE(drained.Fired());
  EXPECT_EQ(looks, 2);
}

TEST(RoomsTest, CloseFiresEveryWaiterAndLaterOnes) {
  Rooms rooms;
  Signal before = rooms.Wait("term", 0, full(1));
  rooms.Close();
  EXPECT_TRUE(before.Fired());
  EXPECT_TRUE(rooms.Wait("file", 0, full(1)).Fired());
}

}  // namespace
}  // namespace yvo::transport
