// One owner for one file descriptor, and the descriptor pairs that child
// processes are wired up with.
#pragma once

#include <utility>

#include "base/error.h"

namespace yvo {

// Owns one descriptor (or none, -1) and closes it when destroyed. Move-only.
// Not safe for concurrent use; Get() from several threads is fine while no
// one resets it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it now.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (ignoring close's error) and takes `fd`.
  void Reset(int fd = -1);
  // Closes the descriptor now and reports close's error (with its Errno),
  // which for a written file may be the first word of a failed write. Holds
  // none afterwards, whatever the outcome; closing none succeeds.
  Result<> Close();

 private:
  int fd_ = -1;
};

// Two connected ends: what a child gets and what we keep. Both are
// close-on-exec, so a child started meanwhile inherits neither.
struct FdPair {
  Fd child, ours;
};

// A pipe the child writes to and we read from: "pipe: <reason>" on failure.
Result<FdPair> OutputPipe();
// A stream socket pair for the child's input. Writing to a socket with
// MSG_NOSIGNAL gives EPIPE when the reader has gone, where a pipe would
// raise SIGPIPE for the whole agent: "socketpair: <reason>" on failure.
Result<FdPair> InputSocket();

}  // namespace yvo
