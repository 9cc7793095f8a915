// Bytes counted over a sliding span of time, for a rate.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace yvo::rtc {

class ByteWindow {
 public:
  explicit ByteWindow(int64_t spanNs) : spanNs_(spanNs) {}

  void Add(int64_t atNs, int64_t bytes) {
    items_.emplace_back(atNs, bytes);
    sum_ += bytes;
  }

  // Bytes within the span that ends at `nowNs`. Entries are dropped from
  // the oldest added while they fall before the span.
  int64_t Sum(int64_t nowNs) {
    while (!items_.empty() && items_.front().first < nowNs - spanNs_) {
      sum_ -= items_.front().second;
      items_.pop_front();
    }
    return sum_;
  }

  double BitsPerSecond(int64_t nowNs) {
    return static_cast<double>(Sum(nowNs)) * 8 * 1e9 / static_cast<double>(spanNs_);
  }

 private:
  int64_t spanNs_;
  std::deque<std::pair<int64_t, int64_t>> items_;  // (time, bytes)
  int64_t sum_ = 0;
};

}  // namespace yvo::rtc
