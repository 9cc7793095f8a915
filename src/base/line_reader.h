// Reads lines from a file descriptor (a terminal or a pipe) under a Context.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"

namespace yvo {

inline const Error ErrEOF{"EOF"};

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  struct Line {
    std::string text;          // up to and including "\n", or what came before the end
    std::optional<Error> err;  // ErrEOF, a read error, or the context's error
  };

  // Reads one line. Bytes read past it stay buffered for the next call. One
  // caller at a time.
  Line ReadLine(const Context& ctx);

 private:
  int fd_;
  Mutex mu_;
  std::string buf_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo
