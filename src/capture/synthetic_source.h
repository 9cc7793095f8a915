// A moving, text-like test pattern for development runs (-source synthetic),
// tests and benchmarks. No display needed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "capture/source.h"

namespace yvo::capture {

// Each Grab renders the next frame of the pattern: text lines scrolling up by
// a few pixels and a box moving across. Frame n is the same for every source
// of the same size. Monitors/Select/Current/Name may be called from any thread.
class SyntheticSource final : public Source, public MultiMonitor {
 public:
  explicit SyntheticSource(int width = 1920, int height = 1080);

  Result<> Open() override;
  Result<std::shared_ptr<const Image>> Grab() override;
  Result<> Close() override;

  std::vector<Monitor> Monitors() override;
  Result<> Select(int index) override;
  Monitor Current() override;
  MultiMonitor* MonitorChoice() override { return this; }

  std::string Name() override { return "Synthetic test pattern"; }

  // Frame n of the pattern, without touching the source's counter.
  static Image Render(int width, int height, uint64_t n);

 private:
  static constexpr size_t kBuffers = 3;
  static void Paint(Image& img, uint64_t n);
  // A frame buffer no caller holds, made when none is free.
  std::shared_ptr<Image> freeBuffer() YVO_REQUIRES(mu_);

  const int width_, height_;
  Mutex mu_;  // guards open_, frame_ and buffers_
  bool open_ YVO_GUARDED_BY(mu_) = false;
  uint64_t frame_ YVO_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Image>> buffers_ YVO_GUARDED_BY(mu_);  // frames handed out, reused once let go
};

}  // namespace yvo::capture
