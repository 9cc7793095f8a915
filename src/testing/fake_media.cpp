/*
 * Gives a session pictures, a pointer and an encoder that a test controls, and counts or records
 * their use. Tests set frames and failures from their own thread under a mutex, and the session's
 * calls copy them out under the same one. Most calls from the session end by bumping changes_,
 * after the record is stored, so a waiting test sees it.
 */
#include "testing/fake_media.h"

#include "base/mutex.h"

#include <thread>

namespace yvo::testing {

std::shared_ptr<const Image> SolidImage(int w, int h, uint8_t value) {
  auto img = std::make_shared<Image>();
  img->Width = w;
  img->Height = h;
  img->Stride = w * 4;
  // The cast comes first so that the product is computed in size_t. A 64 by 32 image has a stride
  // of 256 and 8192 bytes, alpha included.
  img->Pix.assign(static_cast<size_t>(w) * h * 4, value);
  return img;
}

FakeSource::FakeSource(std::shared_ptr<EventLog> log) : log_(std::move(log)), frame_(SolidImage(64, 32, 0)) {}

Result<> FakeSource::Open() {
  std::optional<Error> err;
  {
    MutexLock lock(mu_);
    err = openErr_;
  }
  // Failed opens are counted too.
  opens_++;
  changes_.Bump();
  if (err) return Fail(*err);
  return Ok();
}

Result<std::shared_ptr<const Image>> FakeSource::Grab() {
  std::shared_ptr<const Image> f;
  std::optional<Error> failure;
  {
    MutexLock lock(mu_);
    // Frame and failure are taken before the sleep, so a change made during a slow grab shows only
    // in the next one.
    f = frame_;
    failure = grabErr_;
  }
  std::this_thread::sleep_for(grabTime_.load());
  grabs_++;
  changes_.Bump();
  if (failure) return Fail(*failure);
  return f;
}

void FakeSource::FailGrab(std::optional<Error> err) {
  MutexLock lock(mu_);
  grabErr_ = std::move(err);
}

Result<> FakeSource::Close() {
  if (log_) log_->Add("source closed");
  return Ok();
}

void FakeSource::SetFrame(std::shared_ptr<const Image> img) {
  {
    MutexLock lock(mu_);
    frame_ = std::move(img);
  }
  // Sent after the frame is stored, so whoever it wakes grabs the new picture.
  pictures_.TrySend({});
}

void FakeSource::FailOpen(Error err) {
  MutexLock lock(mu_);
  openErr_ = std::move(err);
}

Result<capture::Pointer> FakePointerSource::Pointer() {
  MutexLock lock(pmu_);
  return pointer_;
}

Result<capture::PointerShape> FakePointerSource::PointerShape() {
  MutexLock lock(pmu_);
  return shape_;
}

void FakePointerSource::SetPointerInFrame(bool on) {
  {
    MutexLock lock(pmu_);
    inFrame_.push_back(on);
  }
  changes_.Bump();
}

void FakePointerSource::SetPointer(capture::Pointer p, capture::PointerShape shape) {
  MutexLock lock(pmu_);
  pointer_ = p;
  shape_ = std::move(shape);
}

std::vector<bool> FakePointerSource::InFrame() const {
  MutexLock lock(pmu_);
  return inFrame_;
}

// Reports each call into the factory's records, which outlive it; the FakeEncoders must in turn
// outlive its encoders, since f_ is a reference.
class FakeEncoders::Encoder final : public video::Encoder {
 public:
  explicit Encoder(FakeEncoders& f) : f_(f) {}
  Result<std::vector<Bytes>> Encode(const Image& frame, Duration) override {
    refinements_ = 0;
    return record(frame, 0);
  }
  // Three steps finer, then as fine as it gets.
  Result<std::vector<Bytes>> Refine(const Image& frame, Duration) override {
    // After one Encode, Refine records refinements 1, 2 and 3; the fourth call returns an empty
    // list and records nothing.
    if (refinements_ == 3) return std::vector<Bytes>{};
    return record(frame, ++refinements_);
  }
  void ForceKeyframe() override { key_ = true; }
  Result<> Close() override {
    {
      MutexLock lock(f_.mu_);
      f_.closed_++;
    }
    f_.changes_.Bump();
    return Ok();
  }
  void SetBitrate(int64_t bps) override {
    {
      MutexLock lock(f_.mu_);
      f_.bitrates_.push_back(bps);
    }
    f_.changes_.Bump();
  }
  std::string Name() override { return "Fake H.264"; }

 private:
  Result<std::vector<Bytes>> record(const Image& frame, int refinement) {
    // Returns before key_ is taken, so a requested keyframe stays due after a failure.
    if (f_.failEncode_) return Fail("encoder broke");
    {
      MutexLock lock(f_.mu_);
      // The exchange clears the request, so one ForceKeyframe marks just the next recorded
      // picture.
      f_.encodes_.push_back({frame.Width, frame.Height, std::exchange(key_, false),
                             frame.Pix.empty() ? uint8_t{0} : frame.Pix[0], refinement});
    }
    f_.changes_.Bump();
    return std::vector<Bytes>{Bytes(100, 1)};
  }

  FakeEncoders& f_;
  bool key_ = false;     // used by the send loop's thread only
  int refinements_ = 0;  // since the last Encode
};

video::Factory FakeEncoders::Factory() {
  return [this](const video::Options& o) -> Result<std::unique_ptr<video::Encoder>> {
    {
      MutexLock lock(mu_);
      // Recorded before the failure check, so Made also lists refused requests.
      made_.push_back(o);
    }
    changes_.Bump();
    if (failMake_) return Fail(video::ErrUnsupported);
    return std::make_unique<Encoder>(*this);
  };
}

std::vector<video::Options> FakeEncoders::Made() const {
  MutexLock lock(mu_);
  return made_;
}

std::vector<FakeEncoders::Encoded> FakeEncoders::Encodes() const {
  MutexLock lock(mu_);
  return encodes_;
}

std::vector<int64_t> FakeEncoders::Bitrates() const {
  MutexLock lock(mu_);
  return bitrates_;
}

int FakeEncoders::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace yvo::testing
