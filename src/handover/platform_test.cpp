#include "handover/platform.h"

#include <gtest/gtest.h>

namespace yvo::handover {
namespace {

TEST(ResumeEntry, QuotesEveryArgumentAsDesktopEntriesNeed) {
  struct Case {
    std::string self, want;
  };
  const Case cases[] = {
      {"/usr/bin/yvolink", R"("/usr/bin/yvolink")"},
      {"/home/Ann Lee/yvo", R"("/home/Ann Lee/yvo")"},
      {R"(/a"b/$x/`c`)", R"("/a\\"b/\\$x/\\`c\\`")"},
      {R"(/back\slash)", R"("/back\\\\slash")"},
      {"/100%/yvo", R"("/100%%/yvo")"},
  };
  for (const Case& c : cases) {
    Result<std::string> entry = ResumeEntry({.self = c.self}, "/t");
    ASSERT_TRUE(entry) << c.self;
    EXPECT_NE(entry->find("\nExec=" + c.want + " "), std::string::npos) << *entry;
    EXPECT_NE(entry->find(R"( "-resume-file" "/t")"
                          "\n"),
              std::string::npos)
        << *entry;
  }
  EXPECT_FALSE(ResumeEntry({.self = "/a\nb"}, "/t"));
}

TEST(ResumeEntry, StartsWithTheProgramsOwnOptions) {
  Result<std::string> entry = ResumeEntry({.self = "/y", .extraArgs = {"-broker", "wss://b"}}, "/t");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/y\" \"-broker\" \"wss://b\" \"-resume-file\" \"/t\"\n"), std::string::npos) << *entry;
}

}  // namespace
}  // namespace yvo::handover
