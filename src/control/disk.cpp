#include "control/internal/disk.h"
#include "base/ascii.h"
#include "base/files.h"


#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace yvo::control {

// "/a/b" is tried as "/a", then "/a/b"; an empty path gives true at once. EEXIST means the name
// appeared since the stat.
bool makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string notSaved(const Error& err) {
  const Errno* e = As<Errno>(err);
  if (e != nullptr && e->Code == ENOSPC) return "The file couldn't be saved: the disk is full.";
  if (e != nullptr && e->Code == EDQUOT) return "The file couldn't be saved: the disk quota is used up.";
  std::string why = e != nullptr ? std::strerror(e->Code) : err.Text();
  if (!why.empty()) why[0] = AsciiLower(why[0]);
  return "The file couldn't be saved: " + why + ".";
}

Result<bool> moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno == EINVAL || errno == ENOSYS) {  // a file system without RENAME_NOREPLACE
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    if (errno == EEXIST) return false;
  }
  return Fail(SysError(errno));
}

}  // namespace yvo::control
