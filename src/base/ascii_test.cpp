#include "base/ascii.h"

#include <gtest/gtest.h>

namespace yvo {
namespace {

TEST(AsciiLowerTest, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"Sec-WebSocket-Accept", "sec-websocket-accept"},
      {"WSS", "wss"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"ÉCOLE Ünï", "École Ünï"},  // UTF-8 bytes pass through whole
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(AsciiLower(c.in), c.want) << c.in;
  static_assert(AsciiLower('Z') == 'z' && AsciiLower('z') == 'z' && AsciiLower('\xC9') == '\xC9');
}

}  // namespace
}  // namespace yvo
