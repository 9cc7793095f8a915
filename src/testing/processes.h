// Looking at processes from tests: which ones run a given command line, and
// whether one has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace yvo::testing {

// The live processes whose command line (arguments joined by spaces)
// contains `text`.
std::vector<pid_t> ProcessesRunning(const std::string& text);

// True when process `pid` has ended: it is gone, or a zombie whose parent
// has yet to reap it.
bool Ended(pid_t pid);

// A number no other test process uses at the same time, to mark commands
// (a sleep's duration) so that they can be found again.
std::string UniqueMark();

}  // namespace yvo::testing
