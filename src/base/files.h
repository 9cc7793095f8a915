// Writing files: all of it, durably, and where the XDG base folders are.
// Errors of system calls carry their errno (an Errno payload), so a full
// disk can be told from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace yvo {

// The error of a failed system call: strerror's text and an Errno payload.
Error SysError(int err);

// Writes all of `data`, retrying short and interrupted writes.
Result<> WriteAll(int fd, std::string_view data);

// Syncs and closes a written file: the first error of either, since either
// may be the first word of a write that failed on its way to the disk.
Result<> SyncAndClose(Fd& f);

// Makes the folder's entries (a new name) durable.
Result<> SyncFolder(const std::string& dir);

// Replaces the file at `path` with `text` (mode 0600) in one step that
// survives a crash or a power cut: a temporary file in the same folder,
// written whole and synced, renamed over `path`, then the folder synced. A
// crash leaves the old file or the new one, never a part.
Result<> ReplaceFileDurably(const std::string& path, std::string_view text);

// $HOME when it is an absolute path, else empty.
std::string HomeFolder();

// An XDG base folder: the value of `var` (XDG_CONFIG_HOME, XDG_CACHE_HOME)
// when it is an absolute path, else `home` + "/" + `underHome` (".config",
// ".cache"); empty when `home` is not absolute either.
std::string XdgFolder(const char* var, std::string_view underHome, std::string_view home = HomeFolder());

}  // namespace yvo
