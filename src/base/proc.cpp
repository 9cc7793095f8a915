/*
 * Turns the text of /proc into values. ReadStat fetches a process's stat line through Read and
 * hands it to ParseStat, while Pids collects the entries of /proc whose names are process ids. No
 * state is kept between calls, so a process may end after Pids lists it and before it is read.
 * Such failures come back as empty values.
 */
#include "base/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "base/fd.h"

namespace yvo::proc {

namespace {

// Fields 3 (state) to 24 (rss) of the stat line, the first being index 0.
constexpr size_t kState = 0, kPpid = 1, kSid = 3, kUtime = 11, kStime = 12, kStart = 19, kRss = 21;

// The views point into the text behind `s`, which must outlive them. A run of separators yields no
// empty field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t begin = s.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    s.remove_prefix(begin);
    size_t end = s.find_first_of(" \n");
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

template <typename T>
bool number(std::string_view s, T& out) {
  // from_chars stops at the first character that doesn't fit, so the end is compared too: "12x" is
  // refused rather than read as 12.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::optional<pid_t> pidNamed(std::string_view name) {
  pid_t pid = 0;
  if (!number(name, pid) || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<Stat> ParseStat(std::string_view text) {
  // The name itself may hold ")", so the last one closes it: "42 (a) b) Z 10" gives the name "a)
  // b".
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const std::vector<std::string_view> f = fields(text.substr(close + 1));
  Stat s{.name = std::string(text.substr(open + 1, close - open - 1))};
  // kRss is the highest index used, so this one check covers every f[...] below.
  if (f.size() <= kRss || f[kState].size() != 1) return std::nullopt;
  s.state = f[kState][0];
  const bool ok = number(f[kPpid], s.ppid) && number(f[kSid], s.sid) && number(f[kUtime], s.utime) &&
                  number(f[kStime], s.stime) && number(f[kStart], s.start) && number(f[kRss], s.rssPages);
  if (!ok) return std::nullopt;
  return s;
}

std::optional<Stat> ReadStat(pid_t pid) { return ParseStat(Read(pid, "stat")); }

std::string Read(pid_t pid, std::string_view file, size_t limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(file);
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return "";
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<pid_t> Pids() {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return out;
  while (dirent* d = ::readdir(dir.get())) {
    // Names such as "self" or "meminfo" are not numbers and are passed over.
    if (std::optional<pid_t> pid = pidNamed(d->d_name)) out.push_back(*pid);
  }
  return out;
}

}  // namespace yvo::proc
