/*
 * Checks stat parsing on made-up lines, whole and broken, then on the test's own process through
 * the real /proc. The made-up lines share kTail, whose last field is the last one the parser
 * needs.
 */
#include "base/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace yvo::proc {
namespace {

// Fields 3..24 of a stat line, as the kernel writes them after the name.
constexpr const char* kTail = " Z 10 11 12 0 -1 4194560 1 0 0 0 7 8 0 0 20 0 1 0 987654 1000 33\n";

TEST(ProcStat, NamesWithSpacesAndParenthesesAreReadWhole) {
  // A parser that stopped at the first ")" would cut the third name to "x" and take "Y" for the
  // state.
  for (const std::string name : {"sh", "a b", "x) Y 1 2 (z", "()"}) {
    std::optional<Stat> s = ParseStat("42 (" + name + ")" + kTail);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->name, name);
    EXPECT_EQ(s->state, 'Z');
    EXPECT_TRUE(s->Ended());
    EXPECT_EQ(s->ppid, 10);
    EXPECT_EQ(s->sid, 12);
    EXPECT_EQ(s->utime, 7u);
    EXPECT_EQ(s->stime, 8u);
    EXPECT_EQ(s->start, 987654u);
    EXPECT_EQ(s->rssPages, 33u);
  }
}

TEST(ProcStat, CutOrGarbledTextIsRefused) {
  const std::string whole = std::string("42 (sh)") + kTail;
  // Dropping four characters removes " 33\n" and leaves 21 of the 22 fields; the fourth text has
  // "x0" as its parent's id.
  for (const std::string& text : {std::string(""), std::string("42 sh R 1"), whole.substr(0, whole.size() - 4),
                                 std::string("42 (sh) R x") + (kTail + 4), std::string(")42 (sh")}) {
    EXPECT_FALSE(ParseStat(text)) << text;
  }
}

TEST(ProcStat, ThisProcessIsFoundAndReadAsLive) {
  std::vector<pid_t> pids = Pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  std::optional<Stat> self = ReadStat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->Ended());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->sid, ::getsid(0));
  // "/proc/-1/stat" can't be opened, so the parser gets empty text.
  EXPECT_FALSE(ReadStat(-1));
}

}  // namespace
}  // namespace yvo::proc
