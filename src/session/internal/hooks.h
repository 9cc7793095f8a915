// What a session may be run with besides its configuration: the control
// handler to use and shorter waits. The session's tests use it; Run uses
// the defaults.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "control/handler.h"
#include "session/config.h"
#include "stream/stream.h"

namespace yvo::session {

using namespace std::chrono_literals;

// The session's waits. Tests shorten them; the values are the product's.
struct timings {
  Duration permAsk = 120s;     // the customer's time to answer one permission question
  Duration resumeWait = 20s;   // the broker's time to answer "agent.resume"
  Duration reconnect = 75s;    // the technician's time to come back after a drop
  Duration handoverWait = 15s; // an administrator copy's time to find the session let go
  Duration rejoinEvery = 500ms;  // its tries meanwhile
  stream::Timings media;
};

struct hooks {
  control::Factory newHandler;  // empty: control::NewHandler
  timings times;
  std::function<void(Duration)> frameSent;  // the media path's FrameSent
};

// Runs a session with hooks, as Run does with the defaults.
Result<> runWith(const Context& ctx, Config cfg, hooks hk);

}  // namespace yvo::session
