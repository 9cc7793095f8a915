/*
 * Drives LineReader over real descriptors: lines split across writes, text without a final
 * newline, a cancel during a wait, a failing read and the inheritance of its wake-up pipe. Where
 * timing matters, a second thread writes, cancels or reads while the test thread does the other
 * half. Threads are declared after the objects they use, so they are joined before those are
 * destroyed.
 */
#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/wait.h"

namespace yvo {
namespace {

using namespace std::chrono_literals;

// Both ends are left inheritable, so InheritablePipes counts them.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    CloseWrite();
    close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }
  void Write(std::string_view s) {
    ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    // Marks the end as closed, so the destructor's call does not close a number that may have been
    // reused by then.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LineReader, LinesThenPartialAtEof) {
  Pipe p;
  LineReader r(p.read_fd());
  // All 18 bytes are in the pipe before the first read, so one read can fetch them and the later
  // lines come from the buffer.
  p.Write("first\nsecond\n\nlast");
  p.CloseWrite();
  const Context bg = Context::Background();

  struct Want {
    const char* text;
    bool eof;
  };
  // Once "last" has been handed out the buffer is empty, and each further call meets the end again
  // with no text.
  for (Want w : {Want{"first\n", false}, Want{"second\n", false}, Want{"\n", false}, Want{"last", true},
                 Want{"", true}, Want{"", true}}) {
    auto line = r.ReadLine(bg);
    EXPECT_EQ(line.text, w.text);
    if (w.eof) {
      ASSERT_TRUE(line.err.has_value()) << w.text;
      EXPECT_TRUE(Is(*line.err, ErrEOF));
    } else {
      EXPECT_FALSE(line.err.has_value()) << line.err->Text();
    }
  }
}

TEST(LineReader, LongLinesAcrossWrites) {
  Pipe p;
  LineReader r(p.read_fd());
  // At 10001 bytes the line exceeds the reader's 4096-byte chunk, so it takes at least three reads
  // to gather.
  const std::string long_line = std::string(10000, 'x') + "\n";
  std::jthread writer([&] {
    p.Write(long_line.substr(0, 3000));
    std::this_thread::sleep_for(2ms);
    p.Write(long_line.substr(3000) + "tail\nrest");
    p.CloseWrite();
  });
  EXPECT_EQ(r.ReadLine(Context::Background()).text, long_line);
  EXPECT_EQ(r.ReadLine(Context::Background()).text, "tail\n");
  auto end = r.ReadLine(Context::Background());
  EXPECT_EQ(end.text, "rest");
  EXPECT_TRUE(end.err && Is(*end.err, ErrEOF));
}

TEST(LineReader, CancelWhileWaitingKeepsWhatWasRead) {
  Pipe p;
  LineReader r(p.read_fd());
  p.Write("partial");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceler([cancel = cancel] {
    std::this_thread::sleep_for(5ms);  // lets the reader block in poll
    cancel();
  });
  auto line = r.ReadLine(ctx);
  ASSERT_TRUE(line.err.has_value());
  EXPECT_TRUE(Is(*line.err, ErrCanceled));
  // A cancel leaves the buffer alone, unlike the end of input or a read error, which hand out the
  // partial text.
  EXPECT_EQ(line.text, "");

  // The bytes read before the cancel are still there for the next call.
  p.Write(" line\n");
  EXPECT_EQ(r.ReadLine(Context::Background()).text, "partial line\n");

  // A done context still hands out a line that is already buffered.
  p.Write("ready\nnext\n");
  // Both lines were written at once, so this call also buffers "next\n". ReadLine searches the
  // buffer before it asks the context.
  EXPECT_EQ(r.ReadLine(Context::Background()).text, "ready\n");
  auto buffered = r.ReadLine(ctx);
  EXPECT_EQ(buffered.text, "next\n");
  EXPECT_FALSE(buffered.err.has_value());
}

TEST(LineReader, ReadErrorIsReported) {
  // A directory can be opened for reading, but read on it fails, which gives an error other than
  // the end of input.
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  LineReader r(dir);
  auto line = r.ReadLine(Context::Background());
  close(dir);
  ASSERT_TRUE(line.err.has_value());
  EXPECT_FALSE(Is(*line.err, ErrEOF));
}

int InheritablePipes() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    // Skips numbers that are not open and descriptors that exec would close.
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ++n;
  }
  return n;
}

// The reader's wake-up pipe must not leak into child processes.
TEST(LineReader, CancelPipeIsCloseOnExec) {
  Pipe p;
  LineReader r(p.read_fd());
  // The count already includes both ends of p, so only a change from it matters.
  const int before = InheritablePipes();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal done;
  std::jthread reader([&, ctx = ctx] {
    r.ReadLine(ctx);
    done.Fire();
  });
  std::this_thread::sleep_for(5ms);  // lets the reader open its wake-up pipe
  const int during = InheritablePipes();
  cancel();
  ASSERT_TRUE(testing::WaitFor(done));
  EXPECT_EQ(during, before);
}

}  // namespace
}  // namespace yvo
