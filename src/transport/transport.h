// The peer-to-peer link to the technician's console as the session uses it:
// data-channel messages, ICE candidates and servers, video and stills. The
// WebRTC transport implements it; tests put a fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "transport/inbox.h"

namespace yvo::transport {

// The most one data-channel message carries, in bytes: the stack drops a
// larger one on its way while its send succeeds, so Send and SendScreen
// refuse it instead.
inline constexpr size_t kMaxMessage = 65536;

// The error of a send over kMaxMessage.
Error MessageTooLarge(size_t size);

// One ICE candidate as carried in JSON ("candidate", "sdpMid", "sdpMLineIndex").
struct Candidate {
  std::string Candidate;  // the candidate line
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
};

// One STUN or TURN server ("urls", "username", "credential").
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct KeyframeToken {};

// A bandwidth estimate in bits per second, 0 while there is none; what the
// media path's rate follows.
class BitrateSource {
 public:
  virtual ~BitrateSource() = default;
  virtual int64_t TargetBitrate() = 0;
};

// Send, SendScreen, SendVideo, Buffered, ChannelBuffered, Room, HasVideo and
// TargetBitrate may be called from several threads; SendVideo has one caller
// at a time.
class Transport : public BitrateSource {
 public:
  virtual ~Transport() = default;
  using CandidateFn = std::function<void(std::optional<Candidate>)>;  // empty: gathering finished
  // Returns the offer SDP; candidates go to `onCandidate` from any thread,
  // also before Start returns, and never once Close has returned.
  virtual Result<std::string> Start(const std::vector<ICEServer>& servers, CandidateFn onCandidate) = 0;
  virtual Result<> SetAnswer(const std::string& sdp) = 0;
  virtual Result<> AddCandidate(const Candidate& c) = 0;
  virtual Inbox Incoming() = 0;
  virtual Signal Done() = 0;
  virtual Result<> Close() = 0;
  virtual Signal ScreenOpen() = 0;
  virtual bool HasVideo() = 0;
  virtual Chan<KeyframeToken> KeyframeRequests() = 0;
  virtual Result<> SendVideo(const Bytes& accessUnit, Duration ts) = 0;
  virtual Result<> SendScreen(const Bytes& chunk) = 0;
  virtual Result<> Send(const std::string& label, const Bytes& data, bool text) = 0;
  virtual uint64_t Buffered() = 0;
  virtual uint64_t ChannelBuffered(const std::string& label) = 0;
  // Fires once at most `limit` bytes wait on `label`'s channel
  // (ChannelBuffered), or once the transport is closed; at once when either
  // holds already. Woken by the channel as it drains, not by polling. Each
  // channel has one waiting sender at a time; one that gives up fires the
  // signal, and the transport lets go of it.
  virtual Signal Room(const std::string& label, uint64_t limit) = 0;
  // The congestion controller's estimate; 0 where the transport has none.
  int64_t TargetBitrate() override { return 0; }
};

// Encodes `v` and sends it as text on "ctl"; errors are ignored.
inline void SendCtl(Transport& tr, const Json& v) {
  std::string text = Encode(v);
  (void)tr.Send("ctl", Bytes(text.begin(), text.end()), true);
}

}  // namespace yvo::transport
