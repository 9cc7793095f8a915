// Looking at processes from tests: which ones run a given command line, and
// whether one is gone for good (not even a zombie left to reap).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace yvo::testing {

// The live processes whose command line (arguments joined by spaces)
// contains `text`.
std::vector<pid_t> ProcessesRunning(const std::string& text);

// True when no process `pid` exists any more, zombies included.
bool Reaped(pid_t pid);

// A number no other test process uses at the same time, to mark commands
// (a sleep's duration) so that they can be found again.
std::string UniqueMark();

}  // namespace yvo::testing
