// Where the technician's file names and paths meet the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace yvo::control {

// One entry of a folder listing.
struct Entry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  int64_t MTime = 0;  // seconds since 1970
};

Json entryJson(const Entry& e);

// The cleaned name of a received file: a single path element that is never
// empty, ".", ".." or a hidden name, without control characters or direction
// overrides, at most 150 code points and 240 bytes.
std::string SafeName(std::string_view name);

// A full path in clean form, or the error text to show the technician.
Result<std::string> CheckPath(std::string_view path);

// Tries `take` on folder/name, then on "name (2).ext" … "name (999).ext",
// then on a name with the current time in nanoseconds, until `take` reports
// the path as taken (true). `take` answers false when the path exists and an
// error when it fails otherwise; that error ends the search.
Result<std::string> uniquePath(const std::string& folder, const std::string& name,
                               const std::function<Result<bool>(const std::string& path)>& take);

// The listing for an empty path: the usual home folders that exist, then "/".
std::vector<Entry> StartPlaces();

// The "listing" reply for the folder at `path`, or for the start places
// when it is blank: folders first, at most 2,000 entries, read in the
// folder's own order; a folder with more is not read further and its reply
// has "cut": true. `opening` is told the checked path before the folder is
// read.
Json FolderListing(const std::string& path, const std::function<void(const std::string&)>& opening);

inline constexpr size_t kMaxEntries = 2000;

// At most `max` names of a folder, taken from `next` (null: no more) with
// "." and ".." left out; `cut` when a further name was seen, which is as far
// as `next` is called.
struct FolderNames {
  std::vector<std::string> names;
  bool cut = false;
};
FolderNames ReadNames(const std::function<const char*()>& next, size_t max);

// The user's home folder, empty when unknown.
std::string homeDir();

// The lexically clean form of an absolute path.
std::string cleanPath(std::string_view path);

}  // namespace yvo::control
