// Media fakes for session tests: a screen source whose frames the test sets,
// one that also reports the pointer, and an H.264 encoder factory that
// records what it was asked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "capture/source.h"
#include "testing/fake_transport.h"
#include "video/encoder.h"

namespace yvo::testing {

// A solid w × h RGBA image of one byte value.
std::shared_ptr<const Image> SolidImage(int w, int h, uint8_t value);

// Grab returns the frame last set (the same object until it changes).
class FakeSource : public capture::Source, public capture::MultiMonitor {
 public:
  explicit FakeSource(std::shared_ptr<EventLog> log = nullptr);

  Result<> Open() override;
  Result<std::shared_ptr<const Image>> Grab() override;
  Result<> Close() override;
  std::vector<capture::Monitor> Monitors() override { return {{0, 0, 0, 64, 32, true}}; }
  Result<> Select(int index) override { return index == 0 ? Ok() : Fail("no such monitor"); }
  capture::Monitor Current() override { return Monitors()[0]; }
  capture::MultiMonitor* MonitorChoice() override { return this; }
  std::string Name() override { return "Fake screen"; }
  Chan<std::monostate> NewPictures() override { return pictures_; }

  // Announced on NewPictures, as a desktop announces a change.
  void SetFrame(std::shared_ptr<const Image> img);
  void FailOpen(Error err);
  // Each Grab fails with err from now on; none: grabs work again.
  void FailGrab(std::optional<Error> err);
  // Each Grab takes this long from now on, as on a slow machine.
  void SetGrabTime(Duration d) { grabTime_ = d; }
  int Grabs() const { return grabs_; }
  int Opens() const { return opens_; }
  const Changes& Changed() const { return changes_; }

 protected:
  Changes changes_;

 private:
  std::shared_ptr<EventLog> log_;
  Chan<std::monostate> pictures_{1};
  std::atomic<int> grabs_{0}, opens_{0};
  std::atomic<Duration> grabTime_{Duration::zero()};
  mutable Mutex mu_;  // guards frame_, openErr_ and grabErr_
  std::shared_ptr<const Image> frame_ YVO_GUARDED_BY(mu_);
  std::optional<Error> openErr_ YVO_GUARDED_BY(mu_);
  std::optional<Error> grabErr_ YVO_GUARDED_BY(mu_);
};

// A source that reports the pointer apart from the frames.
class FakePointerSource final : public FakeSource, public capture::PointerSource {
 public:
  using FakeSource::FakeSource;
  Result<capture::Pointer> Pointer() override;
  Result<capture::PointerShape> PointerShape() override;
  void SetPointerInFrame(bool on) override;
  capture::PointerSource* PointerReports() override { return this; }

  void SetPointer(capture::Pointer p, capture::PointerShape shape);
  // Every SetPointerInFrame value, in order.
  std::vector<bool> InFrame() const;

 private:
  mutable Mutex pmu_;  // guards the three below
  capture::Pointer pointer_ YVO_GUARDED_BY(pmu_);
  capture::PointerShape shape_ YVO_GUARDED_BY(pmu_);
  std::vector<bool> inFrame_ YVO_GUARDED_BY(pmu_);
};

// The encoders' records, kept by the factory beyond each encoder's life.
class FakeEncoders {
 public:
  struct Encoded {
    int w = 0, h = 0;
    bool keyframe = false;
    uint8_t firstByte = 0;  // of the picture, which tells solid test images apart
    int refinement = 0;     // 0: a new picture; n: its nth refinement
  };

  video::Factory Factory();
  void FailMaking(bool fail) { failMake_ = fail; }
  void FailEncoding(bool fail) { failEncode_ = fail; }

  std::vector<video::Options> Made() const;
  std::vector<Encoded> Encodes() const;
  std::vector<int64_t> Bitrates() const;
  int Closed() const;
  const Changes& Changed() const { return changes_; }

 private:
  class Encoder;
  std::atomic<bool> failMake_{false}, failEncode_{false};
  Changes changes_;
  mutable Mutex mu_;  // guards the records below
  std::vector<video::Options> made_ YVO_GUARDED_BY(mu_);
  std::vector<Encoded> encodes_ YVO_GUARDED_BY(mu_);
  std::vector<int64_t> bitrates_ YVO_GUARDED_BY(mu_);
  int closed_ YVO_GUARDED_BY(mu_) = 0;
};

}  // namespace yvo::testing
