/*
 * Closes descriptors and creates connected pairs, turning a failed system call into an Error that
 * names the call and carries its errno.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace yvo {
namespace {

Error SysError(const char* what, int err) {
  return Error::Typed(Errno{err}, std::string(what) + ": " + std::strerror(err));
}

}  // namespace

void Fd::Reset(int fd) {
  // close is not retried on EINTR: Linux frees the number either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> Fd::Close() {
  // Given up before closing, so a failed close cannot lead the destructor to close the same number
  // again.
  const int fd = Release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(SysError("close", errno));
  return Ok();
}

Result<FdPair> OutputPipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  // pipe2 puts the read end first and the write end second.
  return FdPair{.child = Fd(p[1]), .ours = Fd(p[0])};
}

Result<FdPair> InputSocket() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return Fail(SysError("socketpair", errno));
  return FdPair{.child = Fd(sv[0]), .ours = Fd(sv[1])};
}

}  // namespace yvo
