#include "control/internal/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/handler.h"
#include "control/internal/msg.h"

namespace yvo::control {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(SafeName, Cleaning) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\etc\\passwd", "passwd"},
      {"dir/sub/name.txt", "name.txt"},
      {"CON.txt", "file_CON.txt"},
      {"lpt9", "file_lpt9"},
      {"Nul.tar.gz", "file_Nul.tar.gz"},
      {"console.txt", "console.txt"},
      {"COM1.tar.gz", "file_COM1.tar.gz"},
      {"com10", "com10"},
      {"auxiliary.txt", "auxiliary.txt"},
      {"nul.", "file_nul"},
      {". . .", "file_"},
      {"", "file_"},
      {"a<b>.txt", "a_b_.txt"},
      {"q?:*|\".txt", "q_____.txt"},
      {"  spaced name .  ", "spaced name"},
      {"...hidden", "hidden"},
      {"tab\there", "tab_here"},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {"evil\u2067gpj.exe", "evil_gpj.exe"},
      {"\x7f", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeName(c.in), c.out) << c.in;
}

TEST(SafeName, Length) {
  std::string longBase(200, 'a');
  EXPECT_EQ(SafeName(longBase + ".pdf"), std::string(146, 'a') + ".pdf");
  EXPECT_EQ(SafeName(longBase), std::string(150, 'a'));
  std::string longExt = "." + std::string(25, 'e');  // over 20: dropped
  EXPECT_EQ(SafeName(longBase + longExt), std::string(150, 'a'));
  EXPECT_EQ(SafeName(std::string(150, 'b')), std::string(150, 'b'));
  // 150 code points of four bytes each would pass no Linux file system.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\U0001F600";
  std::string name = SafeName(wide + ".txt");
  EXPECT_LE(name.size(), 240u);
  EXPECT_TRUE(name.ends_with(".txt"));
  EXPECT_EQ(codePoints(name), 59 + 4);
  // A reserved name's prefix counts against both limits.
  std::string reserved = SafeName("CON.." + std::string(100, '\xff'));
  EXPECT_TRUE(reserved.starts_with("file_CON..")) << reserved;
  EXPECT_LE(reserved.size(), 240u);
  // Long enough to overflow the stack of a recursive matcher.
  EXPECT_EQ(SafeName("con." + std::string(100'000, 'x')), "file_con." + std::string(141, 'x'));
}

TEST(CheckPath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::string err;
  };
  // The overlong path has 2 + 4095 = 4097 bytes, one too many. The one with a NUL gives its length
  // explicitly, since a plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"/home/u/file.txt", "/home/u/file.txt", ""},
      {"  /home//u/./x/../file.txt/  ", "/home/u/file.txt", ""},
      {"/../..", "/", ""},
      {"/", "/", ""},
      {"", std::nullopt, "That path isn't valid."},
      {"  \t ", std::nullopt, "That path isn't valid."},
      {"/a" + std::string(4095, 'b'), std::nullopt, "That path isn't valid."},
      {std::string("/a\0b", 4), std::nullopt, "That path isn't valid."},
      {"//host/share", std::nullopt, "Network and device paths can't be used."},
      {"\\\\host\\share", std::nullopt, "Network and device paths can't be used."},
      {"relative", std::nullopt, "Use a full path, like /home/\u2026"},
      {"C:\\Users", std::nullopt, "Use a full path, like /home/\u2026"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = CheckPath(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // 1 + 4095 = 4096 bytes, exactly the limit, is still accepted.
  EXPECT_TRUE(CheckPath("/" + std::string(4095, 'b')));
}

TEST(UniquePath, NumbersAndErrors) {
  std::set<std::string> taken = {"/d/a.txt", "/d/a (2).txt"};
  // insert reports false for a path already in the set and otherwise claims it, so a successful
  // call changes what the next one finds. That is why "noext" gets its number only the second
  // time.
  auto take = [&](const std::string& p) -> Result<bool> { return taken.insert(p).second; };
  EXPECT_EQ(*uniquePath("/d", "a.txt", take), "/d/a (3).txt");
  EXPECT_EQ(*uniquePath("/d", "noext", take), "/d/noext");
  EXPECT_EQ(*uniquePath("/d", "noext", take), "/d/noext (2)");
  int calls = 0;
  // Refuses 999 times, which is the plain name and the 998 numbers from 2 to 999, and so only the
  // attempt after those can succeed.
  auto full = [&](const std::string&) -> Result<bool> { return ++calls > 999; };
  Result<std::string> last = uniquePath("/d", "f.txt", full);
  ASSERT_TRUE(last);
  EXPECT_EQ(calls, 1000);  // the name, 2 … 999, then the time
  EXPECT_TRUE(last->starts_with("/d/f (") && last->ends_with(").txt"));
  // An error is not a taken name: it must come back unchanged and not lead to another number.
  auto broken = [](const std::string&) -> Result<bool> { return Fail("read-only"); };
  EXPECT_EQ(uniquePath("/d", "f", broken).error().Text(), "read-only");
}

// The environment belongs to the whole process, so what a test changes would reach later tests if
// it were not restored.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/home-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and `tmpl` holds the
    // real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // TempDir() may already end in a slash. The code under test returns cleaned paths, so a
    // doubled slash here would make the comparisons fail.
    home = fs::path(tmpl).lexically_normal();
    // TearDown reads these by index, so the order must stay the same in both.
    saved = {get("HOME"), get("XDG_CONFIG_HOME"), get("TMPDIR")};
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    restore("HOME", saved[0]);
    restore("XDG_CONFIG_HOME", saved[1]);
    restore("TMPDIR", saved[2]);
    fs::remove_all(home);
  }
  // Copies the value, as the pointer from getenv may not outlive a later setenv. An unset variable
  // stays distinct from an empty one, so that restore can unset it again.
  static std::optional<std::string> get(const char* k) {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* k, const std::optional<std::string>& v) {
    v ? ::setenv(k, v->c_str(), 1) : ::unsetenv(k);
  }
  void userDirs(const std::string& line) {
    fs::create_directories(home / ".config");
    // Opening the stream empties the file, so each call replaces the earlier setting, and the
    // temporary stream is closed by the end of the statement, before anything reads it. The first
    // line is one the parser has to skip.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n" << line << "\n";
  }
  fs::path home;
  std::vector<std::optional<std::string>> saved;
};

TEST_F(HomeTest, DefaultDir) {
  // There is no settings file yet, and no Downloads folder either: DefaultDir doesn't ask whether
  // the folder exists.
  EXPECT_EQ(DefaultDir(), (home / "Downloads" / "Varnelle").string());
  userDirs("XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"");
  EXPECT_EQ(DefaultDir(), (home / "Telechargements" / "Varnelle").string());
  userDirs("XDG_DOWNLOAD_DIR=\"/data/dl\"");
  EXPECT_EQ(DefaultDir(), "/data/dl/Varnelle");
  userDirs("XDG_DOWNLOAD_DIR=\"$HOME/\"");  // disabled: the usual folder
  EXPECT_EQ(DefaultDir(), (home / "Downloads" / "Varnelle").string());
}

TEST_F(HomeTest, StartPlaces) {
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Pictures");
  // Desktop exists but is a plain file and Downloads is missing, so both must be left out, while
  // the others keep their order and the root comes last.
  std::ofstream(home / "Desktop") << "a file, not a folder";
  std::vector<std::string> names;
  for (const Entry& e : StartPlaces()) names.push_back(e.Name);
  EXPECT_THAT(names, ElementsAre("Documents", "Pictures", "/"));
  EXPECT_EQ(StartPlaces()[0].Path, (home / "Documents").string());
}

}  // namespace
}  // namespace yvo::control
