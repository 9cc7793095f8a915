// Errors as values: a text, an optional wrapped cause and an optional typed
// payload. Fixed errors compare by identity, typed errors are found by type,
// both also through any number of wrappings.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace yvo {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // An error carrying a typed payload, found again with As<T>.
  template <class T>
  static Error Typed(T payload, std::string text) {
    Error e(std::move(text));
    e.impl_->payload = std::move(payload);
    return e;
  }

  // The error `text` whose cause is `cause`; `text` is the whole message.
  static Error Wrapping(const Error& cause, std::string text);

  const std::string& Text() const { return impl_->text; }
  const Error* Cause() const { return impl_->cause ? &*impl_->cause : nullptr; }

  // True when both name the very same error value.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  const std::any& Payload() const { return impl_->payload; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  std::shared_ptr<Impl> impl_;
};

// prefix + ": " + cause's text, keeping the cause.
Error Wrap(const Error& cause, const std::string& prefix);

// True when `err` or one of its causes is `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T along the chain of causes, or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->Payload())) return p;
  }
  return nullptr;
}

// The payload of an error from a system call: the errno it failed with,
// for callers that tell a full disk from other failures.
struct Errno {
  int Code = 0;
};

// std::expected with our Error, and [[nodiscard]] (libstdc++ 12's
// std::expected is not): an error nobody looked at does not compile
// (-Werror=unused-result). Where ignoring one is right, a (void) cast says
// so, with the reason beside it when it is not plain.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

// The success value of Result<void>.
inline Result<> Ok() { return {}; }

}  // namespace yvo
