// Runs a helper program with fixed arguments, never through a shell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace yvo::clipboard {

struct RunSpec {
  std::string path;               // the program, a full path
  std::vector<std::string> args;  // after the program's name
  std::string input;              // its standard input, closed once written
  bool readOutput = false;        // else its output goes to /dev/null
  size_t keepOutput = 0;          // bytes of output kept; the rest is read and dropped
  Duration limit{};               // killed after this long
};

// The kept output once the program has exited with status 0. Waits for the
// program to end, not for its output to close: a program that leaves a child
// in the background holding the output does not hold us up.
Result<std::string> RunProgram(const RunSpec& spec);

}  // namespace yvo::clipboard
