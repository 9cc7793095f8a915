// Starts a program directly (never through a shell) with posix_spawn.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace yvo {

struct SpawnSpec {
  std::string path;               // the program
  std::vector<std::string> args;  // after the program's name
  bool searchPath = false;        // a `path` without "/" is looked up in PATH
  // The child's standard input, output and error: a descriptor of ours,
  // which becomes that stream in the child, or -1 for /dev/null. One
  // descriptor may serve several streams.
  int in = -1, out = -1, err = -1;
  bool newProcessGroup = false;  // leads a process group of its own
  bool newSession = false;       // leads a session of its own (setsid): no controlling terminal
  // Signals whose handling goes back to the default in the child, whatever
  // the agent ignores (ignored signals otherwise stay ignored across exec).
  std::vector<int> defaultSignals;
  // "NAME=value" entries the child gets besides the agent's environment,
  // replacing the agent's value of the same name.
  std::vector<std::string> env;
};

// Starts the program in the agent's environment (`env` over it) with no signal blocked,
// whatever the calling thread blocks, so that it stays easy to end. Returns
// its process id once it runs; the caller reaps it. Fails with
// "<path>: <reason>" when it can't be run (e.g. "No such file or directory").
Result<pid_t> Spawn(const SpawnSpec& spec);

}  // namespace yvo
