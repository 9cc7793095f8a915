#pragma once

#include <string>

namespace yvo {

// Offered by encoders and screen sources that can say which implementation
// runs; the statistics report it. Found at run time with dynamic_cast.
class Named {
 public:
  virtual ~Named() = default;
  virtual std::string Name() = 0;
};

}  // namespace yvo
