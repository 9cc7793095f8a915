// What receiving a file needs of the disk beyond base/files.h: folders,
// a name that replaces nothing and the words for a failure, with errors that keep their errno (an Errno payload) so a
// full disk can be told from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace yvo::control {

// Creates `dir` and its missing parents as rwxr-xr-x.
bool makeDirs(const std::string& dir);

// What the console is told of a file that couldn't be stored: a full disk
// or quota in words, anything else by its reason.
std::string notSaved(const Error& err);

// Moves `from` to `to` unless `to` exists: never replaces a file. False when
// `to` exists.
Result<bool> moveNoReplace(const std::string& from, const std::string& to);

}  // namespace yvo::control
