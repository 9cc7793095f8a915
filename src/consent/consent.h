// What the customer is told before anything is shared, and how the terminal
// asks it.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/line_reader.h"

namespace yvo::consent {

struct Request {
  std::string TechName;
  std::string JobRef;              // may be empty
  std::vector<std::string> Perms;  // offered, in the order to show
  bool Resume = false;
  bool Elevated = false;
};

struct Answer {
  bool Allow = false;
  std::vector<std::string> Perms;  // granted; empty when not allowed
};

// Blocks until the customer answers or the context ends (its error).
class Asker {
 public:
  virtual ~Asker() = default;
  virtual Result<Answer> Ask(const Context& ctx, const Request& req) = 0;
};

// The permissions the first question can grant, in this order.
inline const std::vector<std::string> ScreenPerms = {"view", "control", "clipboard", "chat", "files"};

// The customer-facing description of a permission; empty when it has none.
std::optional<std::string> Describe(const std::string& perm);

// The full consent question.
std::string Message(const Request& req);

// The in-session question for one more permission.
std::string PermQuestion(const std::string& techName, const std::string& perm);

// Asks on a terminal: the question goes to `out`, the answer is one line of `in`.
class Terminal : public Asker {
 public:
  Terminal(std::shared_ptr<LineReader> in, std::ostream& out) : in_(std::move(in)), out_(out) {}
  Result<Answer> Ask(const Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<LineReader> in_;
  std::ostream& out_;
};

}  // namespace yvo::consent
