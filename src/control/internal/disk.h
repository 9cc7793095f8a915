// What receiving a file needs of the disk: writing, naming and making the
// result durable, with errors that keep their errno (an Errno payload) so a
// full disk can be told from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace yvo::control {

// Creates `dir` and its missing parents as rwxr-xr-x.
bool makeDirs(const std::string& dir);

// The error of a failed system call: strerror's text and an Errno payload.
Error sysError(int err);

// What the console is told of a file that couldn't be stored: a full disk
// or quota in words, anything else by its reason.
std::string notSaved(const Error& err);

// Writes all of `data`, retrying short writes.
Result<> writeAll(int fd, std::string_view data);

// Moves `from` to `to` unless `to` exists: never replaces a file. False when
// `to` exists.
Result<bool> moveNoReplace(const std::string& from, const std::string& to);

// Syncs and closes a written file: the first error of either, since either
// may be the first word of a write that failed on its way to the disk.
Result<> syncAndClose(Fd& f);

// Makes the folder's entries (a new name) durable.
Result<> syncFolder(const std::string& dir);

}  // namespace yvo::control
