/*
 * Tests the file helpers against the real file system, a pipe and the environment. The fixture
 * gives each file test a fresh folder, so counting its entries shows whether a temporary file was
 * left behind. Failures are compared by errno through ErrnoOf, which digs the number out of the
 * Result.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace yvo {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

// Gives 0 for success and also for an error without an Errno payload, so comparing with a
// particular errno fails in both cases.
int ErrnoOf(const Result<>& r) {
  const Errno* e = r ? nullptr : As<Errno>(r.error());
  return e ? e->Code : 0;
}

TEST_F(FilesTest, WriteAllWritesEverythingThroughShortWrites) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  const std::string data(1 << 20, 'x');  // many times a pipe's buffer
  std::string got;
  // The reader must drain the pipe while this thread writes: with nobody reading, the write would
  // block once the pipe is full.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.Get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  EXPECT_TRUE(WriteAll(writeEnd.Get(), data));
  // The last write end has to close before the join, since the reader's loop ends only at end of
  // file.
  writeEnd.Reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(FilesTest, WriteAllKeepsTheErrno) {
  Fd ro(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The descriptor is open but read-only, so write refuses it with EBADF.
  EXPECT_EQ(ErrnoOf(WriteAll(ro.Get(), "x")), EBADF);
  EXPECT_TRUE(WriteAll(ro.Get(), "")) << "nothing to write is no error";
}

TEST_F(FilesTest, ReplaceFileDurably) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the file there already
    std::string text;
  } cases[] = {
      {"new file", std::nullopt, "one\n"},
      {"replaces", "old and longer text\n", "new\n"},
      {"empty", "old\n", ""},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_ / "entry";
    fs::remove(path);
    if (c.before) {
      std::ofstream(path) << *c.before;
      // Starting from 0644 shows that the 0600 checked below comes from the new file and is not
      // kept from the old one.
      fs::permissions(path, fs::perms(0644));
    }
    ASSERT_TRUE(ReplaceFileDurably(path.string(), c.text)) << c.name;
    EXPECT_EQ(Read(path), c.text) << c.name;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600)) << c.name;
    EXPECT_EQ(Entries(), 1u) << c.name << ": no temporary file left";
  }
}

TEST_F(FilesTest, ReplaceFileDurablyFailsWithoutATrace) {
  // Without its parent folder the temporary file can't even be created, so this fails at the first
  // step.
  EXPECT_EQ(ErrnoOf(ReplaceFileDurably((dir_ / "missing" / "entry").string(), "x")), ENOENT);
  // Here the temporary file is written whole and only the rename fails, since a file can't replace
  // a folder. That reaches the branch which removes it.
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "folder" / "inside") << "kept";
  const int err = ErrnoOf(ReplaceFileDurably((dir_ / "folder").string(), "x"));
  EXPECT_TRUE(err == EISDIR || err == ENOTEMPTY || err == EEXIST) << err;
  EXPECT_EQ(Read(dir_ / "folder" / "inside"), "kept");
  // The listing is not recursive, so the one entry is "folder" itself.
  EXPECT_EQ(Entries(), 1u) << "the temporary file is removed";
}

TEST(XdgFolderTest, VariableElseHomeElseNothing) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string home, want;
  } cases[] = {
      {"/xdg/config", "/home/sam", "/xdg/config"},
      {nullptr, "/home/sam", "/home/sam/.config"},
      {"", "/home/sam", "/home/sam/.config"},
      {"relative/config", "/home/sam", "/home/sam/.config"},  // the XDG rule: relative values are ignored
      {nullptr, "", ""},
      {nullptr, "home/sam", ""},
      {"/xdg/config", "", "/xdg/config"},
  };
  for (const Case& c : cases) {
    // The cases share the process's environment, so an unset case must clear what the one before
    // it left.
    if (c.value) {
      ::setenv("YVO_TEST_XDG", c.value, 1);
    } else {
      ::unsetenv("YVO_TEST_XDG");
    }
    EXPECT_EQ(XdgFolder("YVO_TEST_XDG", ".config", c.home), c.want) << (c.value ? c.value : "unset") << " " << c.home;
  }
  ::unsetenv("YVO_TEST_XDG");
}

}  // namespace
}  // namespace yvo
