/*
 * Turns POSIX file calls into Results whose errors carry the errno, and builds the durable replace
 * out of them. ReplaceFileDurably writes, syncs and closes a temporary file, renames it, then
 * syncs the folder, and each step runs only when the one before succeeded. Nothing is shared
 * between calls: the open descriptors belong to Fd objects, which close them on early returns too.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace yvo {

Error SysError(int err) { return Error::Typed(Errno{err}, std::strerror(err)); }

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError(errno));
    // A write that takes nothing sets no errno, so EIO stands in; retrying could loop forever.
    if (n == 0) return Fail(SysError(EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> SyncAndClose(Fd& f) {
  // The errno is captured before Close can overwrite it, and Close runs even when the sync failed.
  Result<> synced = ::fsync(f.Get()) == 0 ? Ok() : Fail(SysError(errno));
  Result<> closed = f.Close();
  return synced ? closed : synced;
}

Result<> SyncFolder(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Valid()) return Fail(SysError(errno));
  // EINVAL: a file system that can't sync a folder, where the rename is all there is.
  if (::fsync(d.Get()) != 0 && errno != EINVAL) return Fail(SysError(errno));
  return d.Close();
}

Result<> ReplaceFileDurably(const std::string& path, std::string_view text) {
  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". The temporary file goes there because
  // rename can't cross file systems.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + name + "-XXXXXX";
  // mkostemp: O_CREAT | O_EXCL, mode 0600, never through a symbolic link.
  Fd f(::mkostemp(temp.data(), O_CLOEXEC));
  if (!f.Valid()) return Fail(SysError(errno));
  Result<> done = WriteAll(f.Get(), text);
  if (done) done = SyncAndClose(f);
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = Fail(SysError(errno));
  if (!done) {
    ::unlink(temp.c_str());
    return done;
  }
  return SyncFolder(dir);
}

std::string HomeFolder() {
  const char* home = ::getenv("HOME");
  return home && home[0] == '/' ? home : "";
}

std::string XdgFolder(const char* var, std::string_view underHome, std::string_view home) {
  if (const char* xdg = ::getenv(var); xdg && xdg[0] == '/') return xdg;
  if (!home.starts_with('/')) return "";
  return std::string(home) + "/" + std::string(underHome);
}

}  // namespace yvo
