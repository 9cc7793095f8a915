#include "app/outcome.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "session/session.h"

namespace yvo::app {
namespace {

// The text "join failed: ..." differs from the expected messages, so a row passes only if the
// typed code was used.
Error joinError(const std::string& code) {
  return Error::Typed(session::JoinError{code}, "join failed: " + code);
}

TEST(Outcome, TurnsResultsIntoTheCustomersWords) {
  const std::string ended = "Session ended. Halvorn can no longer see your screen.";
  struct Case {
    Result<> result;
    std::string message;
    bool exit;
  };
  for (const Case& tc : std::vector<Case>{
           {Ok(), ended, false},
           {Fail(session::ErrDeclined), "You declined. Nothing was shared.", false},
           {Fail(Wrap(session::ErrRebooting, "later")),
            "Your computer is restarting. Varnelle will reconnect after you sign in.", true},
           {Fail(session::ErrHandedOver), "Varnelle is continuing as administrator in a new window.", true},
           {Fail(joinError("in_use")), "This session is already connected on another computer.", false},
           {Fail(Wrap(joinError("expired"), "x")),
            "That code has expired or was already used. Ask your technician for a new one.", false},
           {Fail(joinError("invalid")), "That code wasn't recognised. Please check it with your technician.",
            false},
           {Fail(joinError("rate_limited")), "Too many attempts. Please wait a few minutes and try again.",
            false},
           {Fail(joinError("")), "Halvorn's service isn't available right now. Please try again shortly.",
            false},
           {Fail(ErrCanceled), ended, false},
           {Fail(Wrap(ErrCanceled, "could not reach Halvorn")), ended, false},
           {Fail("timed out waiting for Halvorn"), "The session stopped: timed out waiting for Halvorn",
            false},
       }) {
    Outcome o = outcome(tc.result);
    EXPECT_EQ(o.message, tc.message);
    EXPECT_EQ(o.exit, tc.exit) << tc.message;
  }
}

}  // namespace
}  // namespace yvo::app
