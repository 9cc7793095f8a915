// Folder listings for the technician's file browser.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.h"
#include "control/internal/msg.h"
#include "control/internal/paths.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxEntries = 2000;

std::vector<Entry> readFolder(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  std::vector<Entry> out;
  std::string prefix = path == "/" ? "/" : path + "/";
  for (const std::string& n : names) {
    if (out.size() >= kMaxEntries) break;
    struct stat st;
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    out.push_back({n, prefix + n, isDir, isDir ? 0 : static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return lowerASCII(a.Name) < lowerASCII(b.Name);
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
  std::vector<Entry> entries = readFolder(d.get(), *clean);
  return {{"t", "listing"}, {"path", *clean}, {"parent", parentOf(*clean)}, {"entries", entriesJson(entries)}};
}

}  // namespace yvo::control
