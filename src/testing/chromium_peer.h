// Test and benchmark helper: headless Chromium running a small console page
// that answers our offer. Signalling and the page's reports travel over a
// loopback WebSocket (testing::WsServer) as JSON objects with a type "t".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/ws_server.h"
#include "transport/transport.h"

namespace yvo::testing {

class ChromiumPeer {
 public:
  static constexpr const char* kBrowser = "/usr/bin/chromium";
  static bool Available();

  // Starts the browser on the page and waits for it to connect back;
  // nullptr when it does not.
  static std::unique_ptr<ChromiumPeer> Launch();
  // Ends the browser and removes its profile folder.
  ~ChromiumPeer();
  // Ends the browser at once, as a crash would.
  void Kill();

  // Starts `t`, hands its offer and candidates to the page and applies the
  // page's answer, first passed through `edit` when given (a console that
  // answers otherwise than Chromium would). The page's candidates reach `t`
  // while Expect reads.
  using AnswerEdit = std::function<std::string(std::string)>;
  Result<std::string> Connect(transport::Transport& t, const AnswerEdit& edit = {});

  // From now on the page rejects our video in its own answer, as a browser
  // following the standard strictly does: port 0, out of the bundle group.
  // The browser's transport is then the data section's.
  void RejectVideo() { rejectVideo_ = true; }

  void Send(const Json& msg);
  // Reads until a message of type `type` arrives; messages of other types are
  // kept in Seen(). nullopt on time-out or when the page has gone.
  std::optional<Json> Expect(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::vector<Json>& Seen() const { return seen_; }

  // The page's "framesDecoded" of the received video.
  int64_t FramesDecoded();

 private:
  ChromiumPeer() = default;
  std::optional<Json> Next(std::chrono::milliseconds timeout);

  std::string dir_;
  pid_t pid_ = -1;
  std::unique_ptr<WsServer> server_;
  std::unique_ptr<WsServerConn> conn_;
  transport::Transport* transport_ = nullptr;
  bool answered_ = false;
  bool rejectVideo_ = false;
  std::vector<transport::Candidate> early_;  // arrived before the answer was applied
  std::vector<Json> seen_;
};

}  // namespace yvo::testing
