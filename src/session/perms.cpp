#include "session/internal/perms.h"

#include <algorithm>

namespace yvo::session {

bool PermRecord::Has(const std::string& name) const {
  MutexLock lock(mu_);
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::vector<std::string> PermRecord::List() const {
  MutexLock lock(mu_);
  std::vector<std::string> out = names_;
  std::sort(out.begin(), out.end());
  return out;
}

void PermRecord::add(const std::string& name) {
  MutexLock lock(mu_);
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

}  // namespace yvo::session
