// What a session may be run with besides its configuration: the control
// handler to use and shorter waits. The session's tests use it; Run uses
// the defaults.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "control/handler.h"
#include "session/config.h"

namespace yvo::session {

using namespace std::chrono_literals;

// The session's waits. Tests shorten them; the values are the product's.
struct timings {
  Duration permAsk = 120s;     // the customer's time to answer one permission question
  Duration resumeWait = 20s;   // the broker's time to answer "agent.resume"
  Duration reconnect = 75s;    // the technician's time to come back after a drop
  Duration stillPush = 1s;     // a still screen is pushed this often
  Duration statEvery = 1s;     // statistics period
  Duration topFirst = 250ms;   // first re-send after the last change
  Duration topNext = 100ms;    // the re-sends after that
  Duration handoverWait = 15s; // an administrator copy's time to find the session let go
  Duration rejoinEvery = 500ms;  // its tries meanwhile
};

using HandlerFactory = std::function<std::unique_ptr<control::Handler>(control::Deps)>;

struct hooks {
  HandlerFactory newHandler;  // empty: control::NewHandler
  timings times;
  // Told by the send loop, after the last SendVideo of a newly grabbed
  // frame, how long ago its grab began (benchmarks measure the path with it).
  std::function<void(Duration)> frameSent;
};

// Runs a session with hooks, as Run does with the defaults.
Result<> runWith(const Context& ctx, Config cfg, hooks hk);

}  // namespace yvo::session
