/*
 * Compiles base headers together and passes one value through a Chan.
 */
#include <gtest/gtest.h>
#include "base/chan.h"
#include "base/json.h"
#include "base/encoding.h"
TEST(Smoke, Builds) {
  yvo::Chan<int> c(1);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_EQ(*c.TryRecv(), 1);
}
