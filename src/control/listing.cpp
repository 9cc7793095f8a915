// Folder listings for the technician's file browser.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/utf8.h"
#include "control/internal/fit.h"
#include "control/internal/msg.h"
#include "control/internal/paths.h"

namespace yvo::control {

namespace {

// The entries of `names` in the folder `d`, folders first, then by name.
std::vector<Entry> entriesOf(DIR* d, const std::string& path, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // ties of the case-blind order below come out the same every time
  std::vector<Entry> out;
  std::string prefix = path == "/" ? "/" : path + "/";
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    out.push_back({n, prefix + n, isDir, isDir ? 0 : static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return AsciiLower(a.Name) < AsciiLower(b.Name);
  });
  return out;
}

std::string parentOf(const std::string& path) {
  if (path == "/") return "";
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

Json entriesJson(const std::vector<Entry>& entries) {
  Json out = Json::array();
  for (const Entry& e : entries) out.push_back(entryJson(e));
  return out;
}

}  // namespace

FolderNames ReadNames(const std::function<const char*()>& next, size_t max) {
  FolderNames out;
  while (const char* n = next()) {
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (out.names.size() == max) {
      out.cut = true;
      break;
    }
    out.names.emplace_back(n);
  }
  return out;
}

Json FolderListing(const std::string& path, const std::function<void(const std::string&)>& opening) {
  if (TrimSpace(path).empty()) return {{"t", "listing"}, {"path", ""}, {"parent", ""}, {"entries", entriesJson(StartPlaces())}};
  Result<std::string> clean = CheckPath(path);
  if (!clean) return {{"t", "listing"}, {"path", path}, {"error", clean.error().Text()}};
  opening(*clean);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(clean->c_str()));
  if (!d) return {{"t", "listing"}, {"path", *clean}, {"error", "Couldn't open that folder."}};
  // Only as much of a huge folder as is shown is read: its names come
  // unsorted, so which ones make the cut is the folder's own order.
  FolderNames names = ReadNames(
      [dir = d.get()]() -> const char* {
        dirent* e = ::readdir(dir);
        return e ? e->d_name : nullptr;
      },
      kMaxEntries);
  std::vector<Entry> entries = entriesOf(d.get(), *clean, std::move(names.names));
  Json out = {{"t", "listing"}, {"path", *clean}, {"parent", parentOf(*clean)}, {"entries", entriesJson(entries)}};
  // Long names outgrow one message well before kMaxEntries of them.
  if (names.cut || !FitsOneMessage(out)) out["cut"] = true;
  KeepWhatFits(out, "entries");
  return out;
}

}  // namespace yvo::control
