// The input injector contract: the technician's pointer and keyboard.
#pragma once

#include <string>

#include "base/error.h"

namespace yvo::input {

// The monitor the technician sees, in global display coordinates.
struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
};

// Safe to call from several threads.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Result<> Move(const Rect& r, double xFrac, double yFrac) = 0;
  virtual Result<> Button(int button, bool down) = 0;
  virtual Result<> Wheel(int dx, int dy) = 0;
  virtual Result<> Key(const std::string& name, bool down) = 0;
  virtual Result<> Text(const std::string& text) = 0;
  virtual void ReleaseAll() = 0;
};

}  // namespace yvo::input
