// A message bus of the test's own (dbus-daemon), and on it a stand-in for
// the desktop portal's screen sharing and clipboard: for what a real desktop
// will not do on demand (old interface versions, a cancelled question, a
// session the desktop closes, rotating restore tokens, a clipboard owner
// that never sends).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace yvo::testing {

// Starts no program on a call: only what the test puts on it answers.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when dbus-daemon did not start.
  const std::string& address() const { return address_; }
  // Takes `name` on a connection of its own, kept for the bus's lifetime.
  bool Own(const std::string& name);
  // The names the bus would start a program for.
  std::vector<std::string> ActivatableNames();

 private:
  std::string address_;
  pid_t pid_ = 0;
  std::shared_ptr<void> owner_;  // the connection that owns the name
};

class FakePortal {
 public:
  struct Setup {
    unsigned remoteVersion = 2;  // 0: no RemoteDesktop interface
    unsigned castVersion = 4;
    unsigned startResponse = 0;  // 1: the customer cancelled, 2: failed
    unsigned devices = 3;        // what Start grants of keyboard | pointer
    bool answerStart = true;     // false: the question stays open
    Duration inputDelay{};       // how long each input call takes, as on a busy desktop
    unsigned clipboardVersion = 0;  // 0: no Clipboard interface (portal 1.16)
    bool clipboardEnabled = true;   // Start's answer to a RequestClipboard
    bool ownerSends = true;         // false: the copying program never sends its text
  };
  // One call the portal received: the method ("RemoteDesktop.Start") and its
  // options printed as GVariant text, without handle_token.
  struct Received {
    std::string method;
    std::map<std::string, std::string> options;
    std::string args;  // the input calls' values, such as "42 10.5 20.0"; a read's type
  };

  FakePortal(const std::string& busAddress, Setup setup);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // False when it could not take the portal's name.
  bool Ready() const;
  std::vector<Received> Calls() const;
  // The options of the last call of `method`; empty when none came.
  std::map<std::string, std::string> Last(const std::string& method) const;
  // Ends the newest session as the desktop does (its Closed signal).
  void CloseSession();
  // Every Start answers with a new restore token, "token-1", "token-2", ...,
  // and one stream: node 42 at (100, 50), 640 x 480.

  // Another program copies `text`, offered as `types`: the newest session
  // is told, and reads `text` from us whatever type it asks for.
  void Copy(const std::string& text, const std::vector<std::string>& types = {"text/plain;charset=utf-8"});
  // Another program pastes what the newest session put on the clipboard: the
  // text that session wrote for it, or why none came within `limit`.
  std::string Paste(int limitMs = 5000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yvo::testing
