#include "app/resume_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "app/startup.h"
#include "base/fd.h"
#include "base/files.h"

namespace yvo::app {

namespace {

constexpr size_t kMaxFile = 256;  // a ticket and a line feed fit many times

std::string reason() { return std::strerror(errno); }

// "<base>/varnelle" under $XDG_CACHE_HOME, else ~/.cache; empty without either.
std::string cacheFolder() {
  const std::string cache = XdgFolder("XDG_CACHE_HOME", ".cache");
  return cache.empty() ? "" : cache + "/varnelle";
}

// The folder for a new resume file: private, and really a folder of ours.
Result<std::string> resumeFolder(bool acrossRestart) {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (!acrossRestart && runtime && runtime[0] == '/') return std::string(runtime);
  std::string dir = cacheFolder();
  if (dir.empty()) return Fail("no folder for the resume file: neither XDG_RUNTIME_DIR nor HOME is set");
  (void)::mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);  // ~/.cache on a fresh account
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail("could not create " + dir + ": " + reason());
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(dir + " isn't a folder of yours");
  }
  return dir;
}

// Who may own a resume file: this user, or for the administrator copy
// (root, started through pkexec) only the customer who started it: a file
// of root's was never written by the copy that asked for the password.
bool ownerOK(uid_t owner) {
  const char* starter = ::getenv("PKEXEC_UID");
  if (::geteuid() == 0 && starter) return std::to_string(owner) == starter;
  return owner == ::geteuid();
}

// Refuses what another user could have planted or read.
Result<> checkPrivate(const std::string& what, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Fail(what + " isn't a regular file");
  if (!ownerOK(st.st_uid)) return Fail(what + " doesn't belong to you");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(what + " may be used by other users (mode " + mode + ", 0600 expected)");
  }
  return Ok();
}

// Removes the file at `path` if it is still the one that was read; false
// when it is gone already or was replaced.
bool removeIfSame(const std::string& path, const struct stat& read) {
  struct stat now;
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == read.st_dev && now.st_ino == read.st_ino &&
         ::unlink(path.c_str()) == 0;
}

constexpr const char* kTokenFile = "portal-token";
const std::regex tokenRE(R"(^[A-Za-z0-9_.-]{1,128}$)");

}  // namespace

std::string loadPortalToken() {
  const std::string dir = cacheFolder();
  if (dir.empty()) return "";
  Fd f(::open((dir + "/" + kTokenFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!f.Valid() || ::fstat(f.Get(), &st) != 0 || !checkPrivate("the token file", st)) return "";
  std::string text(kMaxFile + 1, '\0');
  const ssize_t n = ::pread(f.Get(), text.data(), text.size(), 0);
  if (n <= 0) return "";
  text.resize(static_cast<size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  return std::regex_match(text, tokenRE) ? text : "";
}

void savePortalToken(const std::string& token) {
  if (!std::regex_match(token, tokenRE)) return;
  Result<std::string> dir = resumeFolder(true);
  if (!dir) return;
  // Without the token the portal asks again: nothing to tell anyone.
  (void)ReplaceFileDurably(*dir + "/" + kTokenFile, token + "\n");
}

Result<std::string> writeResumeFile(const std::string& ticket, bool acrossRestart) {
  if (!std::regex_match(ticket, resumeRE)) return Fail("not a resume ticket");
  Result<std::string> dir = resumeFolder(acrossRestart);
  if (!dir) return Fail(dir.error());
  // mkostemp creates with O_CREAT | O_EXCL and mode 0600: never through a
  // symbolic link, never a file that was there before.
  std::string path = *dir + "/varnelle-resume-XXXXXX";
  Fd f(::mkostemp(path.data(), O_CLOEXEC));
  if (!f.Valid()) return Fail("could not create a resume file in " + *dir + ": " + reason());
  Result<> written = WriteAll(f.Get(), ticket + "\n");
  if (written && acrossRestart && ::fsync(f.Get()) != 0) written = Fail(reason());
  if (!written) {
    ::unlink(path.c_str());
    return Fail(Wrap(written.error(), "could not write " + path));
  }
  return path;
}

Result<std::string> readResumeFile(const std::string& path) {
  const std::string what = "the resume file " + path;
  // Non-blocking: a FIFO planted there must not hang the start.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.Valid()) {
    if (errno == ELOOP) return Fail(what + " is a symbolic link");
    return Fail("could not open " + what + ": " + reason());
  }
  struct stat st;
  if (::fstat(f.Get(), &st) != 0) return Fail("could not read " + what + ": " + reason());
  if (Result<> ok = checkPrivate(what, st); !ok) return Fail(ok.error());
  std::string text(kMaxFile + 1, '\0');
  ssize_t n;
  do {
    n = ::pread(f.Get(), text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail("could not read " + what + ": " + reason());
  text.resize(static_cast<size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  // Checked before anything is removed: only a file of ours goes.
  if (!std::regex_match(text, resumeRE)) return Fail(what + " doesn't hold a resume ticket");
  // Read once: a ticket is good for one start. Whoever removes the file
  // has it: the copy that wrote it takes it back by removing it first.
  if (!removeIfSame(path, st)) return Fail(what + " was taken back");
  return text;
}

}  // namespace yvo::app
