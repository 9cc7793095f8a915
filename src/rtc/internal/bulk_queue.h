// Bulk messages ("screen", "file") wait here, not in SCTP's own send buffer,
// while a window's worth is still unsent inside it: a control message then
// queues behind no more than that (16 ms at 2 MiB/s). Data in flight does
// not count, and each packet SCTP sends lets the next message go, so the
// window does not limit throughput. `Ch` is the channel a message goes out
// on; the queue only carries it. No GStreamer here; not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/encoding.h"

namespace yvo::rtc {

template <class Ch>
class BulkQueue {
 public:
  static constexpr uint64_t kSctpWindow = 32 * 1024;

  struct Message {
    Ch ch;
    std::string label;
    Bytes data;
    bool text = false;
  };

  void Push(Message m) {
    queued_[m.label] += m.data.size();
    messages_.push_back(std::move(m));
  }

  // The oldest message, when less than the window waits inside SCTP
  // (`backlog` bytes).
  std::optional<Message> Next(uint64_t backlog) {
    if (backlog >= kSctpWindow || messages_.empty()) return std::nullopt;
    Message m = std::move(messages_.front());
    messages_.pop_front();
    queued_[m.label] -= m.data.size();
    return m;
  }

  // Bytes of `label`'s messages waiting here.
  uint64_t Queued(const std::string& label) const {
    auto it = queued_.find(label);
    return it == queued_.end() ? 0 : it->second;
  }

  void Clear() {
    messages_.clear();
    queued_.clear();
  }

 private:
  std::deque<Message> messages_;
  std::map<std::string, uint64_t> queued_;  // by label
};

}  // namespace yvo::rtc
