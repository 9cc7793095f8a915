// Messages cut to what one data-channel message carries
// (transport::kMaxMessage), for what grows with the customer's computer:
// folder listings, process lists, clipboard text.
#pragma once

#include "base/json.h"

namespace yvo::control {

// Whether `msg`, encoded, goes in one message.
bool FitsOneMessage(const Json& msg);

// Keeps as many elements of the array `msg[key]`, from its start, as let
// `msg` go in one message; false when some had to go.
bool KeepWhatFits(Json& msg, const char* key);

// Cuts the text `msg[key]`, between code points, to the longest start that
// lets `msg` go in one message; false when it had to be cut.
bool CutTextToFit(Json& msg, const char* key);

}  // namespace yvo::control
