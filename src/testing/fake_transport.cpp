/*
 * Records each call a session makes on the transport and plays the other side back to it. The
 * recording calls store their data under mu_, release it, then bump changes_, which wakes a test
 * blocked in Changes::WaitUntil to look again through the locked getters. Callbacks run with mu_
 * released, so they may call back into the same transport. FakeTransports hands out such
 * transports through a factory and keeps them for the test to find by index.
 */
#include "testing/fake_transport.h"

#include "base/mutex.h"
#include "testing/wait.h"

namespace yvo::testing {

void Changes::Bump() {
  {
    MutexLock lock(mu_);
    version_++;
  }
  cv_.notify_all();
}

// Reads the version before testing `pred`, so a change landing in between is not lost: with seen =
// 3 and a Bump to 4 during `pred`, the wait below returns at once and `pred` runs again. `pred`
// runs without mu_ and is retried only after a Bump or at the deadline, so whoever changes the
// state must bump afterwards.
bool Changes::WaitUntil(const std::function<bool()>& pred, Duration limit) const {
  auto deadline = Clock::now() + limit;
  for (;;) {
    uint64_t seen;
    {
      MutexLock lock(mu_);
      seen = version_;
    }
    if (pred()) return true;
    MutexLock lock(mu_);
    if (!lock.WaitUntil(cv_, deadline, [&]() YVO_REQUIRES(mu_) { return version_ != seen; })) {
      // Time is up: one last try decides, again without the lock.
      lock.Unlock();
      return pred();
    }
  }
}

void EventLog::Add(const std::string& event) {
  MutexLock lock(mu_);
  events_.push_back(event);
}

std::vector<std::string> EventLog::Events() const {
  MutexLock lock(mu_);
  return events_;
}

Result<std::string> FakeTransport::Start(const std::vector<transport::ICEServer>& servers, CandidateFn onCandidate) {
  {
    MutexLock lock(mu_);
    servers_ = servers;
    onCandidate_ = onCandidate;
  }
  changes_.Bump();
  // A failing start has still recorded its servers and callback, but reports no candidates.
  if (startErr) return Fail(*startErr);
  for (const auto& c : startCandidates) onCandidate(c);
  if (whileStarting) whileStarting();
  return offer;
}

Result<> FakeTransport::SetAnswer(const std::string& sdp) {
  {
    MutexLock lock(mu_);
    answers_.push_back(sdp);
  }
  changes_.Bump();
  if (answerErr) return Fail(*answerErr);
  return Ok();
}

Result<> FakeTransport::AddCandidate(const transport::Candidate& c) {
  {
    MutexLock lock(mu_);
    added_.push_back(c);
  }
  changes_.Bump();
  return Ok();
}

void FakeTransport::HoldClose(Signal release) {
  MutexLock lock(mu_);
  holdClose_ = std::move(release);
}

Result<> FakeTransport::Close() {
  std::optional<Signal> hold;
  {
    MutexLock lock(mu_);
    // Copied out so that the wait below does not hold mu_, which would block the getters and the
    // other recording calls.
    hold = holdClose_;
  }
  if (hold) (void)WaitFor(*hold);
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  // The flag and the log entry come before done_ fires, so whoever wakes on Done already finds
  // both. Drop fires done_ alone and leaves Closed() false.
  if (log_) log_->Add("transport closed");
  rooms_.Close();
  done_.Fire();
  changes_.Bump();
  return Ok();
}

Signal FakeTransport::Room(const std::string& label, uint64_t limit) {
  return rooms_.Wait(label, limit, [&] { return ChannelBuffered(label); });
}

void FakeTransport::SetBuffered(uint64_t bytes) {
  // Stored before the check, so a Room call that reads the amount from here on sees the new value.
  buffered_ = bytes;
  rooms_.Check("file", bytes);
}

Result<> FakeTransport::SendVideo(const Bytes&, Duration) {
  // A refused unit is neither counted nor announced, unlike a failed SetAnswer, whose answer is
  // kept.
  if (failVideo_) return Fail("video track gone");
  {
    MutexLock lock(mu_);
    videoUnits_++;
  }
  changes_.Bump();
  return Ok();
}

Result<> FakeTransport::SendScreen(const Bytes& chunk) {
  if (chunk.size() > transport::kMaxMessage) return Fail(transport::MessageTooLarge(chunk.size()));
  {
    MutexLock lock(mu_);
    screenChunks_++;
  }
  changes_.Bump();
  return Ok();
}

Result<> FakeTransport::Send(const std::string& label, const Bytes& data, bool text) {
  if (data.size() > transport::kMaxMessage) return Fail(transport::MessageTooLarge(data.size()));
  {
    MutexLock lock(mu_);
    sent_.push_back({label, std::string(data.begin(), data.end()), text});
  }
  changes_.Bump();
  return Ok();
}

void FakeTransport::EmitCandidate(std::optional<transport::Candidate> c) {
  CandidateFn fn;
  {
    MutexLock lock(mu_);
    // Null until Start has run; a candidate emitted earlier is dropped.
    fn = onCandidate_;
  }
  if (fn) fn(std::move(c));
}

void FakeTransport::Push(const std::string& label, const std::string& data, bool text) {
  incoming_.Offer({label, Bytes(data.begin(), data.end()), text});
}

std::vector<transport::ICEServer> FakeTransport::Servers() const {
  MutexLock lock(mu_);
  return servers_;
}

std::vector<std::string> FakeTransport::Answers() const {
  MutexLock lock(mu_);
  return answers_;
}

std::vector<transport::Candidate> FakeTransport::Added() const {
  MutexLock lock(mu_);
  return added_;
}

std::vector<FakeTransport::Sent> FakeTransport::SentOn(const std::string& label) const {
  MutexLock lock(mu_);
  std::vector<Sent> out;
  for (const auto& s : sent_) {
    if (s.label == label) out.push_back(s);
  }
  return out;
}

std::vector<Json> FakeTransport::Ctl(const std::string& t) const {
  std::vector<Json> out;
  for (const auto& s : SentOn("ctl")) {
    auto v = ParseObject(s.data);
    if (v && v->value("t", "") == t) out.push_back(*v);
  }
  return out;
}

size_t FakeTransport::VideoUnits() const {
  MutexLock lock(mu_);
  return videoUnits_;
}

size_t FakeTransport::ScreenChunks() const {
  MutexLock lock(mu_);
  return screenChunks_;
}

bool FakeTransport::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

std::function<std::shared_ptr<transport::Transport>()> FakeTransports::Factory() {
  // Captures `this`, so the FakeTransports must outlive the returned function.
  return [this]() -> std::shared_ptr<transport::Transport> {
    auto t = std::make_shared<FakeTransport>(log_);
    if (prepare) prepare(*t);
    {
      MutexLock lock(mu_);
      // Added after `prepare`, so WaitFor never returns a transport that is still being set up.
      made_.push_back(t);
    }
    changes_.Bump();
    return t;
  };
}

size_t FakeTransports::Count() const {
  MutexLock lock(mu_);
  return made_.size();
}

std::shared_ptr<FakeTransport> FakeTransports::At(size_t i) const {
  MutexLock lock(mu_);
  return i < made_.size() ? made_[i] : nullptr;
}

std::shared_ptr<FakeTransport> FakeTransports::WaitFor(size_t n) const {
  if (!changes_.WaitUntil([&] { return Count() >= n; })) return nullptr;
  // made_ only grows, so the index stays valid after the wait. WaitFor(2) gives made_[1] even if a
  // third exists by then.
  return At(n - 1);
}

}  // namespace yvo::testing
