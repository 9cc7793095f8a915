// A transport for session tests: records what the session sends and lets the
// test play the console (incoming messages, keyframe requests, the screen
// channel opening, the connection dropping, the bandwidth estimate).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "transport/rooms.h"
#include "transport/transport.h"

namespace yvo::testing {

// Lets a test wait, with a generous limit, for a condition over recorded
// state that other threads change.
class Changes {
 public:
  void Bump();
  // True once `pred` holds; false when it still fails after `limit`.
  bool WaitUntil(const std::function<bool()>& pred, Duration limit = std::chrono::seconds(20)) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t version_ YVO_GUARDED_BY(mu_) = 0;
};

// Events of several fakes in the order they happened ("transport closed", ...).
class EventLog {
 public:
  void Add(const std::string& event);
  std::vector<std::string> Events() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> events_ YVO_GUARDED_BY(mu_);
};

class FakeTransport final : public transport::Transport {
 public:
  struct Sent {
    std::string label;
    std::string data;
    bool text = false;
  };

  explicit FakeTransport(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}

  // Set before Start: the offer, candidates reported during Start, errors.
  std::string offer = "v=0 fake offer";
  std::vector<std::optional<transport::Candidate>> startCandidates;
  std::optional<Error> startErr;
  std::optional<Error> answerErr;
  // Runs inside Start, before the offer is returned: the broker may act
  // while the transport is still starting.
  std::function<void()> whileStarting;

  Result<std::string> Start(const std::vector<transport::ICEServer>& servers, CandidateFn onCandidate) override;
  Result<> SetAnswer(const std::string& sdp) override;
  Result<> AddCandidate(const transport::Candidate& c) override;
  transport::Inbox Incoming() override { return incoming_; }
  Signal Done() override { return done_; }
  Result<> Close() override;
  Signal ScreenOpen() override { return screenOpen_; }
  bool HasVideo() override { return hasVideo_; }
  Chan<transport::KeyframeToken> KeyframeRequests() override { return keys_; }
  Result<> SendVideo(const Bytes& accessUnit, Duration ts) override;
  Result<> SendScreen(const Bytes& chunk) override;
  Result<> Send(const std::string& label, const Bytes& data, bool text) override;
  uint64_t Buffered() override { return buffered_; }
  uint64_t ChannelBuffered(const std::string& label) override { return label == "file" ? buffered_.load() : 0; }
  Signal Room(const std::string& label, uint64_t limit) override;
  int64_t TargetBitrate() override { return bitrate_; }

  // Playing the console.
  void EmitCandidate(std::optional<transport::Candidate> c);
  void Push(const std::string& label, const std::string& data, bool text = true);
  // A message on `label` lost on its way in.
  void Lose(const std::string& label) { incoming_.Dropped(label); }
  void RequestKeyframe() { keys_.TrySend({}); }
  void Drop() { done_.Fire(); }
  void OpenScreen() { screenOpen_.Fire(); }
  void SetHasVideo(bool on) { hasVideo_ = on; }
  void SetBitrate(int64_t bps) { bitrate_ = bps; }
  // Bytes waiting on "screen" and "file".
  void SetBuffered(uint64_t bytes);
  void FailVideoSends(bool fail) { failVideo_ = fail; }
  // Close hangs until `release` fires (within the safety limit), as a stop
  // stuck on the network would.
  void HoldClose(Signal release);

  // What the session did.
  std::vector<transport::ICEServer> Servers() const;
  std::vector<std::string> Answers() const;
  std::vector<transport::Candidate> Added() const;
  std::vector<Sent> SentOn(const std::string& label) const;
  // Text messages on "ctl" whose "t" is `t`.
  std::vector<Json> Ctl(const std::string& t) const;
  size_t VideoUnits() const;
  size_t ScreenChunks() const;
  bool Closed() const;
  const Changes& Changed() const { return changes_; }

 private:
  std::shared_ptr<EventLog> log_;
  transport::Inbox incoming_;
  Chan<transport::KeyframeToken> keys_{16};
  Signal done_, screenOpen_;
  std::atomic<bool> hasVideo_{true};
  std::atomic<int64_t> bitrate_{0};
  std::atomic<uint64_t> buffered_{0};
  std::atomic<bool> failVideo_{false};
  Changes changes_;
  transport::Rooms rooms_;

  mutable Mutex mu_;  // guards everything below
  CandidateFn onCandidate_ YVO_GUARDED_BY(mu_);
  std::vector<transport::ICEServer> servers_ YVO_GUARDED_BY(mu_);
  std::vector<std::string> answers_ YVO_GUARDED_BY(mu_);
  std::vector<transport::Candidate> added_ YVO_GUARDED_BY(mu_);
  std::vector<Sent> sent_ YVO_GUARDED_BY(mu_);
  size_t videoUnits_ YVO_GUARDED_BY(mu_) = 0;
  size_t screenChunks_ YVO_GUARDED_BY(mu_) = 0;
  bool closed_ YVO_GUARDED_BY(mu_) = false;
  std::optional<Signal> holdClose_ YVO_GUARDED_BY(mu_);
};

// Makes a FakeTransport for every NewTransport call and keeps them all.
class FakeTransports {
 public:
  explicit FakeTransports(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}
  // Runs on each new transport before the session starts it.
  std::function<void(FakeTransport&)> prepare;

  std::function<std::shared_ptr<transport::Transport>()> Factory();
  size_t Count() const;
  std::shared_ptr<FakeTransport> At(size_t i) const;
  // Waits until `n` transports were made; the last one, or null.
  std::shared_ptr<FakeTransport> WaitFor(size_t n) const;

 private:
  std::shared_ptr<EventLog> log_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<FakeTransport>> made_ YVO_GUARDED_BY(mu_);
  Changes changes_;
};

}  // namespace yvo::testing
