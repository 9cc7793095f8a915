#include "app/resume_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/startup.h"
#include "app/test_files.h"
#include "app/this_program.h"

namespace yvo::app {
namespace {

// `got` is the ticket when `want` is the ticket, else an error whose text
// ends in `want`.
void expectTicketOrError(const Result<std::string>& got, const std::string& want) {
  if (want == ticket43) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, ticket43);
  } else {
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().ends_with(want)) << got.error().Text();
  }
}

TEST(ReadResumeFile, TakesOnlyAPrivateRegularFileWithATicket) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string want;  // the ticket, or the end of the error
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a ticket", [](auto& p) { writeFile(p, ticket43 + "\n", 0600); }, ticket43, true},
      {"no line feed", [](auto& p) { writeFile(p, ticket43, 0400); }, ticket43, true},
      {"readable by the group", [](auto& p) { writeFile(p, ticket43, 0640); },
       " may be used by other users (mode 0640, 0600 expected)", false},
      {"writable by others", [](auto& p) { writeFile(p, ticket43, 0602); },
       " may be used by other users (mode 0602, 0600 expected)", false},
      {"a symbolic link",
       [](auto& p) {
         writeFile(p + ".target", ticket43, 0600);
         fs::create_symlink(p + ".target", p);
       },
       " is a symbolic link", false},
      {"a folder", [](auto& p) { fs::create_directory(p); }, " isn't a regular file", false},
      {"a FIFO", [](auto& p) { ::mkfifo(p.c_str(), 0600); }, " isn't a regular file", false},
      {"a short ticket", [](auto& p) { writeFile(p, ticket43.substr(1), 0600); },
       " doesn't hold a resume ticket", false},
      {"a ticket with a bad character", [](auto& p) { writeFile(p, ticket43.substr(1) + "!", 0600); },
       " doesn't hold a resume ticket", false},
      {"two lines", [](auto& p) { writeFile(p, ticket43 + "\n" + ticket43, 0600); },
       " doesn't hold a resume ticket", false},
      {"missing", [](auto&) {}, ": No such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/ticket";
    c.make(path);
    Result<std::string> got = readResumeFile(path);
    expectTicketOrError(got, c.want);
    if (!got) {
      EXPECT_NE(got.error().Text().find(path), std::string::npos) << got.error().Text();
    }
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed);
  }
}

// Run as root, the administrator copy takes only a ticket file of the
// customer who started it, and removes nothing it refused: a file of
// root's given as -resume-file is never the one the customer's copy wrote.
TEST(ReadResumeFile, AsTheAdministratorCopyOnlyTheStartersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  struct Case {
    std::string name;
    std::string starter;  // PKEXEC_UID; empty: not started by pkexec
    uid_t owner;
    std::string content;
    std::string want;  // the ticket, or the end of the error
  };
  const std::vector<Case> cases = {
      {"the starter's ticket", "4321", 4321, ticket43, ticket43},
      {"a file of root's", "4321", 0, ticket43, " doesn't belong to you"},
      {"a file of root's holding no ticket", "4321", 0, "root: x", " doesn't belong to you"},
      {"another user's", "4321", 1000, ticket43, " doesn't belong to you"},
      {"the starter's holding no ticket", "4321", 4321, "not a ticket", " doesn't hold a resume ticket"},
      {"root started by root", "0", 0, ticket43, ticket43},
      {"root's own start", "", 0, ticket43, ticket43},
      {"another user's without pkexec", "", 4321, ticket43, " doesn't belong to you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/ticket";
    writeFile(path, c.content, 0600);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    EnvVar starter("PKEXEC_UID", c.starter);
    expectTicketOrError(readResumeFile(path), c.want);
    EXPECT_EQ(fs::exists(path), c.want != ticket43) << "removed only once taken";
  }
}

TEST(WriteResumeFile, PrivateFreshFileInTheRuntimeOrCacheFolder) {
  TempDir runtime, cache;
  struct Case {
    std::string name;
    std::string runtimeDir;
    bool acrossRestart;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"the runtime folder", runtime.path(), false, runtime.path()},
      {"across a restart", runtime.path(), true, cache.path() + "/varnelle"},
      {"no runtime folder", "", false, cache.path() + "/varnelle"},
  };
  // Stays set for all cases, which vary only the runtime folder; an empty name there means the
  // variable is unset.
  EnvVar cacheHome("XDG_CACHE_HOME", cache.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar runtimeDir("XDG_RUNTIME_DIR", c.runtimeDir);
    Result<std::string> first = writeResumeFile(ticket43, c.acrossRestart);
    // The same ticket written twice has to give two files, neither replacing the other.
    Result<std::string> second = writeResumeFile(ticket43, c.acrossRestart);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(fs::path(*first).parent_path(), c.folder);
    struct stat st;
    ASSERT_EQ(::lstat(first->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // From here `st` describes the folder, which must give group and others no access either.
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    for (const std::string& path : {*first, *second}) {
      Result<std::string> read = readResumeFile(path);
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, ticket43);
    }
  }
  EXPECT_FALSE(writeResumeFile("not a ticket"));
}

TEST(Run, ResumeFileIsTakenOrRefusedWithExit2) {
  TempDir dir;
  const std::string path = dir.path() + "/ticket";
  auto run2 = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    args.insert(args.begin(), "yvolink");
    int status = run(args, out, err);
    return std::make_pair(status, err.str());
  };
  writeFile(path, ticket43, 0644);
  // The autostart entry that started it is spent even when its ticket is refused.
  EnvVar home("HOME", dir.path()), config("XDG_CONFIG_HOME", "");
  fs::create_directories(dir.path() + "/.config/autostart");
  writeFile(handover::ResumeEntryPath(), handover::ResumeEntry(thisProgram("/usr/bin/yvolink"), path).value(), 0600);
  EXPECT_EQ(run2({"-console", "-resume-file", path}),
            std::make_pair(
                2, "the resume file " + path + " may be used by other users (mode 0644, 0600 expected)\n"));
  EXPECT_FALSE(fs::exists(handover::ResumeEntryPath())) << "the entry would start a refused ticket at every sign-in";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(run2({"-console", "-resume", ticket43, "-resume-file", path}),
            std::make_pair(2, std::string("-resume and -resume-file can't be used together\n")));
  // Taken before the configuration is refused (this build has no keys).
  EXPECT_EQ(run2({"-trust=", "-console", "-resume-file", path}).first, 3);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace yvo::app

namespace yvo::app {
namespace {

// The portal's token is kept private, replaced whole, and refused when
// another user could have planted or read it.
TEST(PortalToken, KeptPrivateAndReplaced) {
  TempDir dir;
  EnvVar cache("XDG_CACHE_HOME", dir.path());
  const std::string file = dir.path() + "/varnelle/portal-token";
  EXPECT_EQ(loadPortalToken(), "") << "none yet";
  savePortalToken("1f0e6a2c-5d3b-4e8f-9a7b-2c4d6e8f0a1b");
  EXPECT_EQ(loadPortalToken(), "1f0e6a2c-5d3b-4e8f-9a7b-2c4d6e8f0a1b");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  savePortalToken("second");
  EXPECT_EQ(loadPortalToken(), "second");
  savePortalToken("not a token\nwith a second line");
  EXPECT_EQ(loadPortalToken(), "second") << "a bad token replaced the good one";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(loadPortalToken(), "") << "a file others can read";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/varnelle"), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

}  // namespace
}  // namespace yvo::app
