// Runs one support session: joins the broker, verifies the grant, asks the
// customer and runs the live session until it ends.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "session/config.h"

namespace yvo::session {

inline const Error ErrDeclined{"you declined the session"};
inline const Error ErrRebooting{"restarting the computer; Varnelle will reconnect after you sign in"};
inline const Error ErrHandedOver{"continuing as administrator in a new Varnelle window"};

// The broker refused the join: "join failed: " + Code.
struct JoinError {
  std::string Code;
};

// Returns when the session is over: no error when it ran and ended normally,
// ErrDeclined, ErrRebooting, ErrHandedOver, a JoinError, the context's error
// when cancelled before going live, or an error that says what stopped it.
// Cancelling `ctx` ends the session at any stage.
Result<> Run(const Context& ctx, Config cfg);

}  // namespace yvo::session
