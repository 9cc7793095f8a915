// The hand-over provider wired to this program: its development options
// and its ticket files.
#pragma once

#include <string>

#include "handover/platform.h"

namespace yvo::app {

// This program (`self`, its absolute path) as the hand-over hooks start it.
handover::Program thisProgram(const std::string& self);

// The hand-over hooks for this program.
session::Platform linuxPlatform(const std::string& self, handover::SystemCalls sys);

}  // namespace yvo::app
