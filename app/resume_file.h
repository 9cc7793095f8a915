// The resume ticket handed to the agent's own next start in a file only the
// customer can read, instead of on the command line, where every local user
// sees it (/proc/*/cmdline).
#pragma once

#include <string>

#include "base/error.h"

namespace yvo::app {

// Writes `ticket` to a new file (mode 0600, a fresh name, never through a
// symbolic link) in $XDG_RUNTIME_DIR, which is cleared at log-out, or with
// `acrossRestart` or without it in the "varnelle" folder of the user's
// cache folder. Returns its path for -resume-file.
Result<std::string> writeResumeFile(const std::string& ticket, bool acrossRestart = false);

// The ticket in the file at `path`, which must be a regular file (not a
// symbolic link) of the current user (as root started by pkexec: only of
// the user who started it) that neither group nor others may read or
// write, holding a ticket. Removes the file once it has been found good;
// fails with a message for the customer when the file is refused, holds no
// ticket (the file stays), or could not be removed (whoever removes it has
// the ticket).
Result<std::string> readResumeFile(const std::string& path);

// The desktop portal's newest restore token, which lets the system skip its
// question next time, in a file only the customer can read in the
// "varnelle" cache folder. Load gives "" when there is none or it was
// refused; Save replaces the file at once (tokens are single-use).
std::string loadPortalToken();
void savePortalToken(const std::string& token);

}  // namespace yvo::app
