// The permissions granted so far in a session; it only grows.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"

namespace yvo::session {

class PermRecord {
 public:
  bool Has(const std::string& name) const;
  // The held names in ascending order.
  std::vector<std::string> List() const;
  // Ignores a name already held.
  void add(const std::string& name);

 private:
  mutable Mutex mu_;
  std::vector<std::string> names_ YVO_GUARDED_BY(mu_);
};

}  // namespace yvo::session
