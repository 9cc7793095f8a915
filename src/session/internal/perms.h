// The permissions granted so far in a session; it only grows.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace yvo::session {

class PermRecord {
 public:
  bool Has(const std::string& name) const;
  // The held names in ascending order.
  std::vector<std::string> List() const;
  // Ignores a name already held.
  void add(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // guarded by mu_
};

}  // namespace yvo::session
