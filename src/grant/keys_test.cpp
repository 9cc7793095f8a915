/*
 * Checks which entries ParseKeys keeps from lists that mix good and bad ones. Each test compares
 * the whole resulting map, so an entry wrongly kept fails just like one wrongly dropped. A key is
 * one fill byte repeated 32 times, which shows in the result which entry it came from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grant/grant.h"

namespace yvo::grant {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

Bytes KeyBytes(uint8_t fill) { return Bytes(32, fill); }
std::string Enc(uint8_t fill) { return Base64Url(KeyBytes(fill)); }

// The key given for test-1 is well formed, so its id alone is the reason it is dropped.
TEST(ParseKeysTest, SkipsBadEntriesWithoutNotice) {
  // A padded entry, one without a colon and the id reserved for tests.
  EXPECT_THAT(ParseKeys(" a-1:" + Enc(1) + ",nocolon," + "test-1:" + Enc(2)),
              UnorderedElementsAre(Pair("a-1", KeyBytes(1))));
}

TEST(ParseKeysTest, Entries) {
  // The last character of a 43-character key carries 2 data bits and 4
  // unused ones; "B" sets an unused one.
  std::string leftover = Enc(3);
  leftover.back() = 'B';
  // Trimming touches only the ends of an entry, so "a " keeps its space and fails as an id. The
  // split is at the first colon, which makes a second one part of the key text. A bad later entry
  // is dropped before it can overwrite the earlier key.
  struct Case {
    const char* name;
    std::string list;
    Keys want;
  } cases[] = {
      {"empty", "", {}},
      {"only separators and space", " , ,\t", {}},
      {"one key", "k:" + Enc(1), {{"k", KeyBytes(1)}}},
      {"white space of several kinds around entries",
       "\ta:" + Enc(1) + " \n,\u00a0b:" + Enc(2) + "\u3000",
       {{"a", KeyBytes(1)}, {"b", KeyBytes(2)}}},
      {"space inside an entry", "a :" + Enc(1), {}},
      {"later entry replaces earlier", "a:" + Enc(1) + ",a:" + Enc(2), {{"a", KeyBytes(2)}}},
      {"bad later entry keeps earlier", "a:" + Enc(1) + ",a:short", {{"a", KeyBytes(1)}}},
      {"test-1 anywhere", "test-1:" + Enc(1) + ",x:" + Enc(2), {{"x", KeyBytes(2)}}},
      {"test-10 is an ordinary id", "test-10:" + Enc(1), {{"test-10", KeyBytes(1)}}},
      {"id of 32 characters", std::string(32, 'a') + ":" + Enc(1), {{std::string(32, 'a'), KeyBytes(1)}}},
      {"id of 33 characters", std::string(33, 'a') + ":" + Enc(1), {}},
      {"upper-case id", "A:" + Enc(1), {}},
      {"id starting with a dash", "-a:" + Enc(1), {}},
      {"empty id", ":" + Enc(1), {}},
      {"padded key", "a:" + Enc(1) + "=", {}},
      {"key of 42 characters", "a:" + Enc(1).substr(1), {}},
      {"key in standard base64", "a:" + std::string(42, '+') + "A", {}},
      {"key with leftover bits", "a:" + leftover, {}},
      {"second colon", "a:" + Enc(1) + ":x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseKeys(c.list), c.want);
  }
}

}  // namespace
}  // namespace yvo::grant
