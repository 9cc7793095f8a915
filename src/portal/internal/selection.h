// The portal's Clipboard interface for one remote-desktop session: the
// desktop's owner changes counted, its text read through a pipe, and ours
// written to each program that pastes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "dbus/bus.h"

namespace yvo::portal {

// Any thread may call it; `bus` outlives it.
class Selection {
 public:
  Selection(dbus::Bus& bus, std::string handle);
  ~Selection();
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  // Before Start: asks for the clipboard and watches its signals.
  Result<> Request(const Context& ctx);
  // Start's answer: whether the desktop shares it ("clipboard_enabled").
  void Started(bool enabled);
  bool Enabled() const;
  uint32_t Changes() const;
  Result<std::string> Read(const Context& ctx, size_t limit);
  Result<> Write(const Context& ctx, const std::string& text);
  // Stops watching and writing; the session goes.
  void Close();

 private:
  // What the bus's signals update: they may still run after Unwatch, so
  // they hold this, not the Selection.
  struct state {
    mutable Mutex mu;
    bool enabled YVO_GUARDED_BY(mu) = false;
    uint32_t changes YVO_GUARDED_BY(mu) = 0;
    std::vector<std::string> offered YVO_GUARDED_BY(mu);  // the newest owner's types
    std::string ours YVO_GUARDED_BY(mu);                  // the text we put there
    // Each program that pastes our text asks for it by a serial; what a
    // stalled writer can't take is dropped, and the portal times it out.
    Chan<uint32_t> transfers{64};
  };

  void serveTransfers(const Context& ctx);
  void transfer(const Context& ctx, uint32_t serial);

  dbus::Bus& bus_;
  const std::string handle_;
  const std::shared_ptr<state> st_ = std::make_shared<state>();
  std::vector<uint64_t> watches_;  // set in Request, before any reader
  CancelFunc stop_ = [] {};
  std::jthread writer_;  // last: stops before the members it uses go
};

}  // namespace yvo::portal
