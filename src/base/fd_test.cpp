/*
 * Checks descriptor ownership by asking the kernel whether a raw number is still open after each
 * move, reset or close. The raw numbers are saved before ownership changes, because an Fd that has
 * given its descriptor up holds -1. The pair test then sends a byte through each pair in its
 * intended direction.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace yvo {
namespace {

// F_GETFD changes nothing and fails for a number that is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
Fd OpenNull() { return Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(FdTest, ClosesWhatItOwnsAndNothingElse) {
  int raw;
  {
    const Fd f = OpenNull();
    ASSERT_TRUE(f.Valid());
    raw = f.Get();
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw)) << "destruction";

  // One descriptor now travels from a through b and c to d. Each step must leave it open and close
  // only what the receiver held before.
  Fd a = OpenNull();
  raw = a.Get();
  Fd b(std::move(a));
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(b.Get(), raw);
  Fd c = OpenNull();
  const int replaced = c.Get();
  c = std::move(b);
  EXPECT_FALSE(IsOpen(replaced)) << "move assignment";
  EXPECT_EQ(c.Get(), raw);
  EXPECT_TRUE(IsOpen(raw));

  Fd d = OpenNull();
  const int reset = d.Get();
  // Release empties c before Reset runs, so two owners never hold the number at once.
  d.Reset(c.Release());
  EXPECT_FALSE(c.Valid());
  EXPECT_FALSE(IsOpen(reset)) << "Reset";
  EXPECT_EQ(d.Get(), raw);

  {
    Fd released = std::move(d);
    raw = released.Release();
  }
  EXPECT_TRUE(IsOpen(raw)) << "Release";
  // After Release no Fd closes this descriptor, so the test must.
  close(raw);
}

TEST(FdTest, CloseReportsTheError) {
  Fd f = OpenNull();
  const int raw = f.Get();
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.Valid());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_TRUE(f.Close()) << "nothing left to close";

  Fd never(1 << 30);  // beyond any descriptor limit: never open
  Result<> closed = never.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "close: Bad file descriptor");
  ASSERT_NE(As<Errno>(closed.error()), nullptr);
  EXPECT_EQ(As<Errno>(closed.error())->Code, EBADF);
  EXPECT_FALSE(never.Valid());
}

TEST(FdTest, PairsAreConnectedAndCloseOnExec) {
  Result<FdPair> pipe = OutputPipe();
  ASSERT_TRUE(pipe) << pipe.error().Text();
  Result<FdPair> socket = InputSocket();
  ASSERT_TRUE(socket) << socket.error().Text();
  for (const FdPair* p : {&*pipe, &*socket}) {
    EXPECT_TRUE(CloseOnExec(p->child.Get()));
    EXPECT_TRUE(CloseOnExec(p->ours.Get()));
  }
  char c = 0;
  ASSERT_EQ(write(pipe->child.Get(), "o", 1), 1);
  ASSERT_EQ(read(pipe->ours.Get(), &c, 1), 1);
  EXPECT_EQ(c, 'o');
  ASSERT_EQ(send(socket->ours.Get(), "i", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(read(socket->child.Get(), &c, 1), 1);
  EXPECT_EQ(c, 'i');
  // A reader that has gone gives an error, not a signal.
  socket->child.Reset();
  // Without MSG_NOSIGNAL this send would raise SIGPIPE, which by default ends the whole test
  // process.
  EXPECT_EQ(send(socket->ours.Get(), "i", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace yvo
