// What the benchmark programs measure of their own process, and the
// percentile they report.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace yvo::bench {

// The value below which share `p` (0..1) of `v` lies; 0 for no values.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The process's CPU time, minor page faults and resident memory so far.
struct Usage {
  double cpuSeconds = 0;
  long minorFaults = 0;
  double rssMiB = 0;

  static Usage Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage out;
    out.cpuSeconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    out.minorFaults = u.ru_minflt;
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    out.rssMiB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
    return out;
  }
};

}  // namespace yvo::bench
