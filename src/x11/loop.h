// A thread that serves one X connection: it runs a function whenever the
// server has sent something, another thread asked for it, or the deadline
// that function named last has come. Shared by the packages that watch the
// display (the clipboard watcher, the overlay, the end keys).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "x11/conn.h"

namespace yvo::x11 {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads what is pending on the connection and does its work; returns when
  // it wants to run again without being asked, or none.
  using Serve = std::function<std::optional<Clock::time_point>()>;

  // Starts the thread; conn must outlive the loop and is the thread's alone.
  Loop(Conn& conn, Serve serve);
  // Stops and joins the thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // False when the loop could not be made (no thread was started).
  bool Ok() const { return wake_ >= 0; }

  // Runs serve soon. Any thread; never blocks.
  void Wake();

 private:
  void Run(std::stop_token stop);

  Conn& conn_;
  Serve serve_;
  int wake_ = -1;  // an eventfd
  std::jthread thread_;  // last: stops before the members it uses go
};

}  // namespace yvo::x11
