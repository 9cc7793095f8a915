// How a session ended, in the customer's words; shared by both front ends.
#pragma once

#include <string>

#include "base/error.h"

namespace yvo::app {

struct Outcome {
  std::string message;
  bool exit = false;  // the front end should stop offering new sessions
};

Outcome outcome(const Result<>& result);

// The customer's words for a join error code.
std::string joinMessage(const std::string& code);

}  // namespace yvo::app
