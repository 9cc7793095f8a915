/*
 * Builds errors as handles to a shared Impl, so a copy keeps its identity and a wrapper's cause
 * can still be matched.
 */
#include "base/error.h"

namespace yvo {

Error::Error(std::string text) : impl_(std::make_shared<Impl>()) { impl_->text = std::move(text); }

Error Error::Wrapping(const Error& cause, std::string text) {
  Error e(std::move(text));
  e.impl_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Wrap(const Error& cause, const std::string& prefix) {
  return Error::Wrapping(cause, prefix + ": " + cause.Text());
}

bool Is(const Error& err, const Error& target) {
  // Starts at `err` itself, so an unwrapped error matches too.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace yvo
