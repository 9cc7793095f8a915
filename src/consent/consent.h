// The consent rule, in one place: what the first question offers and what
// an "allow" grants, what each permission is called and why it helps, the
// text the customer signs, and how the terminal asks. The window
// (appui/questions.cpp), the terminal (Terminal below) and the session
// (session/join.cpp) all take it from here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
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

// The permission every "allow" includes: sharing starts with seeing the
// screen, so the question shows it ticked and locked.
inline const std::string AlwaysGranted = "view";

// What the first question offers of `perms`: its screen permissions, in
// their order.
std::vector<std::string> Offerable(const std::vector<std::string>& perms);

// Of `chosen`, what may be granted: only what was offered among the screen
// permissions, each once, in the order chosen.
std::vector<std::string> OnlyOffered(const std::vector<std::string>& offered,
                                     const std::vector<std::string>& chosen);

// What the customer's "allow" with these ticks grants: AlwaysGranted, then
// the ticked ones, all within OnlyOffered.
std::vector<std::string> Granted(const std::vector<std::string>& offered, const std::vector<std::string>& ticked);

// Whether an allow with these permissions shares anything at all; one
// without AlwaysGranted counts as a decline.
bool SharesScreen(const std::vector<std::string>& granted);

// The customer-facing description of a permission; empty when it has none.
std::optional<std::string> Describe(const std::string& perm);

// Why a screen permission helps, shown under its description; empty for
// the others.
std::optional<std::string> Hint(const std::string& perm);

// The text the customer's answer signs:
// "yvoc1-consent\n<sid>\n<jti>\n<decision>\n<perms joined by ,>\n<ts>".
std::string SignedText(const std::string& sid, const std::string& jti, const std::string& decision,
                       const std::vector<std::string>& perms, int64_t ts);

// The signature (base64url, 86 characters) of SignedText with the
// session's Ed25519 seed.
Result<std::string> Sign(const Bytes& privateSeed, const std::string& sid, const std::string& jti,
                         const std::string& decision, const std::vector<std::string>& perms, int64_t ts);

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
