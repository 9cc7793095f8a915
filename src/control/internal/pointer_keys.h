// The technician's mouse, keys and laser: the input rows of "ctl", the
// "ptr" channel and the marks. Input is held back, and what is down let
// go, while the customer is asked something or has paused.
#pragma once

#include <atomic>
#include <string>

#include "base/encoding.h"
#include "control/internal/env.h"
#include "control/internal/msg.h"

namespace yvo::control {

class PointerKeys {
 public:
  explicit PointerKeys(Env& env) : env_(env) {}

  // Whether `t` names an input row of "ctl".
  static bool IsInput(const std::string& t);
  // One input row of "ctl".
  void Input(const ctlMsg& m);
  // One message of the "ptr" channel.
  void Pointer(const Bytes& data);
  // "mark" and "mark.clear".
  void Mark(const ctlMsg& m);
  void ReleaseAll();

 private:
  bool blocked();
  void press(const ctlMsg& m);
  void move(double x, double y);

  Env& env_;
  std::atomic<bool> blocked_{false};  // held keys were let go when blocking began
};

}  // namespace yvo::control
