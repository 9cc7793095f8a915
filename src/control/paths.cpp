#include "control/internal/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/ascii.h"
#include "base/files.h"
#include "base/utf8.h"
#include "control/handler.h"
#include "control/internal/msg.h"

namespace yvo::control {

namespace {

// Counted in code points with the extension included; kMaxNameBytes then limits the same name in
// bytes, and the stricter of the two decides.
constexpr size_t kMaxNamePoints = 150;
constexpr size_t kMaxExtPoints = 20;
// Linux names are limited to 255 bytes; keep room for " (999)".
constexpr size_t kMaxNameBytes = 240;
constexpr size_t kMaxPath = 4096;

// The test for cp < 128 guards the cast to char: without it U+013C would be cut to 0x3C and be
// taken for '<'.
bool replacedInName(int32_t cp) {
  return cp < 32 || cp == 127 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
         (cp < 128 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(cp)) != std::string_view::npos);
}

// An invalid sequence becomes U+FFFD, which takes three bytes when written back, so a name can
// grow in bytes here.
std::vector<int32_t> toPoints(std::string_view s) {
  std::vector<int32_t> cps;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = NextCodePoint(s, i);
    cps.push_back(cp < 0 ? 0xFFFD : cp);
  }
  return cps;
}

std::string fromPoints(const std::vector<int32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) appendUtf8(out, cps[k]);
  return out;
}

// Trims white space at both ends, then trailing dots and spaces, then
// leading dots.
void trimName(std::vector<int32_t>& cps) {
  // `b` and `e` close in on the part to keep and never cross, so a name of nothing but dots and
  // spaces ends up empty.
  size_t b = 0, e = cps.size();
  while (b < e && IsSpace(cps[b])) ++b;
  while (e > b && IsSpace(cps[e - 1])) --e;
  while (e > b && (cps[e - 1] == '.' || cps[e - 1] == ' ')) --e;
  while (b < e && cps[b] == '.') ++b;
  cps = std::vector<int32_t>(cps.begin() + b, cps.begin() + e);
}

// Keeps the extension (up to 20 code points, dot included) and cuts the
// part before it to 150 code points in all and to the byte limit.
std::string shorten(const std::vector<int32_t>& cps) {
  // Stays at the size, meaning no extension, unless a dot is found from the end.
  size_t dot = cps.size();
  for (size_t k = cps.size(); k-- > 0;) {
    if (cps[k] == '.') {
      dot = k;
      break;
    }
  }
  // An extension over the limit counts as ordinary text and is cut with the rest. Being 20 at
  // most, extLen can't make the subtraction from 150 below wrap.
  size_t extLen = (dot < cps.size() && cps.size() - dot <= kMaxExtPoints) ? cps.size() - dot : 0;
  std::string ext = fromPoints(cps, cps.size() - extLen, cps.size());
  size_t keep = cps.size() - extLen;
  // For 200 letters and ".pdf" this keeps 150 - 4 = 146 letters.
  if (cps.size() > kMaxNamePoints) keep = kMaxNamePoints - extLen;
  // The byte limit comes second and takes one code point at a time off the base, never off the
  // extension. With four-byte characters and ".txt", 236 bytes are left, so 59 of them stay.
  std::string base = fromPoints(cps, 0, keep);
  while (keep > 0 && base.size() + ext.size() > kMaxNameBytes) base = fromPoints(cps, 0, --keep);
  return base + ext;
}

// A device name of other systems, alone or before the first dot (the
// file's name may travel on). Without a regex: std::regex recurses per
// character, and names here may be long.
bool reservedName(const std::string& s) {
  const std::string stem = AsciiLower(s.substr(0, s.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && std::isdigit(static_cast<unsigned char>(stem[3]));
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs, with $HOME expanded;
// empty when unset, relative, or the home folder itself (which xdg-user-dirs
// uses for "disabled").
std::string xdgDownloadDir(const std::string& home) {
  std::ifstream in(XdgFolder("XDG_CONFIG_HOME", ".config", home) + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(key) || !line.ends_with("\"")) continue;
    std::string v = line.substr(key.size(), line.size() - key.size() - 1);
    if (v.starts_with("$HOME")) v = home + v.substr(5);
    if (!v.starts_with("/") || cleanPath(v) == cleanPath(home)) return "";
    return cleanPath(v);
  }
  return "";
}

}  // namespace

Json entryJson(const Entry& e) {
  return {{"name", e.Name}, {"path", e.Path}, {"dir", e.Dir}, {"size", e.Size}, {"mtime", e.MTime}};
}

std::string SafeName(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  std::vector<int32_t> cps = toPoints(s);
  for (int32_t& cp : cps)
    if (replacedInName(cp)) cp = '_';
  trimName(cps);
  // The prefix goes in before shortening, so it counts against the limits.
  if (cps.empty() || reservedName(fromPoints(cps, 0, cps.size()))) cps.insert(cps.begin(), {'f', 'i', 'l', 'e', '_'});
  return shorten(cps);
}

// Works on the text alone: links are not resolved and nothing has to exist. A ".." at the root is
// dropped, and the result starts with a slash even for a relative input, so callers check for that
// beforehand. "/home//u/./x/../file.txt/" becomes "/home/u/file.txt".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

Result<std::string> CheckPath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  // The length is that of the trimmed path, and exactly 4096 bytes still pass. A NUL would end the
  // path early in any C call.
  if (p.empty() || p.size() > kMaxPath || p.find('\0') != std::string_view::npos) {
    return Fail("That path isn't valid.");
  }
  // Has to look at the raw text: cleanPath would fold "//host/share" into "/host/share" and hide
  // the difference.
  if (p.starts_with("\\\\") || p.starts_with("//")) return Fail("Network and device paths can't be used.");
  if (!p.starts_with("/")) return Fail("Use a full path, like /home/\u2026");
  return cleanPath(p);
}

// `take` tries to claim a path: true ends the search, false means the name is in use and the next
// is tried, and an error stops everything and is passed on.
Result<std::string> uniquePath(const std::string& folder, const std::string& name,
                               const std::function<Result<bool>(const std::string& path)>& take) {
  auto attempt = [&](const std::string& n) -> Result<std::optional<std::string>> {
    std::string path = folder + "/" + n;
    Result<bool> got = take(path);
    if (!got) return Fail(got.error());
    return *got ? std::optional<std::string>(path) : std::nullopt;
  };
  // Splits at the last dot, so the number goes before the final extension only: "a.tar.gz" becomes
  // "a.tar (2).gz".
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  auto numbered = [&](long long n) { return base + " (" + std::to_string(n) + ")" + ext; };
  Result<std::optional<std::string>> r = attempt(name);
  for (int n = 2; r && !*r && n <= 999; ++n) r = attempt(numbered(n));
  // After the plain name and 2 to 999, one last attempt uses the clock in nanoseconds as its
  // number.
  if (r && !*r) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    r = attempt(numbered(ns.count()));
  }
  if (!r) return Fail(r.error());
  if (!*r) return Fail("every name is taken");
  return **r;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, and then only `found` tells, by staying
  // null.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

std::vector<Entry> StartPlaces() {
  std::vector<Entry> out;
  std::string home = homeDir();
  if (!home.empty()) {
    for (const char* name : {"Desktop", "Documents", "Downloads", "Pictures"}) {
      std::string path = cleanPath(home + "/" + name);
      if (isDir(path)) out.push_back({name, path, true, 0, 0});
    }
  }
  // Added without a check, so the list is never empty even with no home folder.
  out.push_back({"/", "/", true, 0, 0});
  return out;
}

// Only works out the path: the folder may not exist yet. Without a home folder it falls back to
// the temporary folder, and a relative TMPDIR is ignored.
std::string DefaultDir() {
  std::string home = homeDir();
  if (home.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    return cleanPath(std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/Varnelle");
  }
  std::string downloads = xdgDownloadDir(home);
  if (downloads.empty()) downloads = cleanPath(home + "/Downloads");
  return downloads + "/Varnelle";
}

}  // namespace yvo::control
