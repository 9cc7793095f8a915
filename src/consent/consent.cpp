#include "consent/consent.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/utf8.h"

namespace yvo::consent {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::ranges::find(list, v) != list.end();
}

}  // namespace

std::vector<std::string> Offerable(const std::vector<std::string>& perms) {
  return OnlyOffered(perms, perms);
}

std::vector<std::string> OnlyOffered(const std::vector<std::string>& offered,
                                     const std::vector<std::string>& chosen) {
  std::vector<std::string> out;
  for (const std::string& p : chosen) {
    if (contains(offered, p) && contains(ScreenPerms, p) && !contains(out, p)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> Granted(const std::vector<std::string>& offered, const std::vector<std::string>& ticked) {
  std::vector<std::string> wished{AlwaysGranted};
  wished.insert(wished.end(), ticked.begin(), ticked.end());
  return OnlyOffered(offered, wished);
}

bool SharesScreen(const std::vector<std::string>& granted) { return contains(granted, AlwaysGranted); }

std::optional<std::string> Hint(const std::string& perm) {
  static const std::pair<const char*, const char*> kHints[] = {
      {"view", "Needed for remote support"},
      {"control", "So they can fix things for you"},
      {"clipboard", "Handy for passing links and text"},
      {"chat", "Type messages to each other"},
      {"files", "Saved in Downloads › Varnelle"},
  };
  for (const auto& [name, text] : kHints) {
    if (perm == name) return std::string(text);
  }
  return std::nullopt;
}

std::string SignedText(const std::string& sid, const std::string& jti, const std::string& decision,
                       const std::vector<std::string>& perms, int64_t ts) {
  std::string joined;
  for (const auto& p : perms) joined += (joined.empty() ? "" : ",") + p;
  return "yvoc1-consent\n" + sid + "\n" + jti + "\n" + decision + "\n" + joined + "\n" + std::to_string(ts);
}

Result<std::string> Sign(const Bytes& privateSeed, const std::string& sid, const std::string& jti,
                         const std::string& decision, const std::vector<std::string>& perms, int64_t ts) {
  auto sig = crypto::SignEd25519(privateSeed, SignedText(sid, jti, decision, perms, ts));
  if (!sig) return Fail(sig.error());
  return Base64Url(*sig);
}

// Matches the exact name, case included. The callers treat a miss differently: Message skips the
// permission, PermQuestion shows its raw name.
std::optional<std::string> Describe(const std::string& perm) {
  static const std::pair<const char*, const char*> kDescriptions[] = {
      {"view", "See your screen"},
      {"control", "Use your mouse and keyboard"},
      {"clipboard", "Copy and paste between your computer and theirs"},
      {"chat", "Chat with you"},
      {"files", "Send files to you and copy files from your computer"},
      {"terminal", "Run commands and diagnostic tools (every command is logged)"},
      {"elevate", "Work as administrator (admin programs)"},
      {"record", "Record the session (kept for 90 days, then deleted)"},
  };
  for (const auto& [name, text] : kDescriptions) {
    if (perm == name) return std::string(text);
  }
  return std::nullopt;
}

std::string Message(const Request& req) {
  // The leading space belongs to the job part, so an empty JobRef leaves no gap.
  std::string job = req.JobRef.empty() ? "" : " (job " + req.JobRef + ")";
  std::string msg;
  if (req.Resume) {
    msg = "Reconnect to " + req.TechName + " from Halvorn" + job + "?\n\n";
    // Elevated counts only for a reconnect; a first request with it set reads as usual.
    if (req.Elevated) msg += "Varnelle is now running as administrator.\n\n";
  } else {
    msg = req.TechName + " from Halvorn" + job + " is asking to connect to your computer.\n\n";
  }
  msg += "If you allow it, they will be able to:\n";
  for (const std::string& perm : req.Perms) {
    if (auto text = Describe(perm)) msg += "  • " + *text + "\n";
  }
  msg += "\nYou can end the session at any time with End session in the Varnelle window.\n\n";
  msg +=
      "Only allow this if you are talking to Halvorn right now. If someone else asked you to run this, click "
      "No.\n\n";
  msg += "Allow Halvorn to connect?";
  return msg;
}

std::string PermQuestion(const std::string& techName, const std::string& perm) {
  std::string text = Describe(perm).value_or(perm);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  std::string extra;
  if (perm == "record") {
    extra = "\n\nA red \"Recording\" label shows while it's on.";
  } else if (perm == "elevate") {
    extra =
        "\n\nYour system will then ask for an administrator's password. Varnelle restarts itself as "
        "administrator and asks you to reconnect.";
  }
  return techName + " from Halvorn is asking to: " + text + "." + extra + "\n\nAllow this?";
}

Result<Answer> Terminal::Ask(const Context& ctx, const Request& req) {
  out_ << "\n" << Message(req) << "\nType yes to allow, anything else to decline: ";
  // The console may be a pipe: the question must be visible before we wait.
  out_.flush();

  LineReader::Line line = in_->ReadLine(ctx);
  if (line.err) {
    if (auto ctxErr = ctx.Err(); ctxErr && Is(*line.err, *ctxErr)) return Fail(*ctxErr);
    // End of input or a read error: what came before it is the answer.
  }

  std::string answer = AsciiLower(TrimSpace(line.text));
  if (answer != "yes" && answer != "y") return Answer{};
  // A yes on the terminal grants everything it was shown.
  return Answer{.Allow = true, .Perms = Offerable(req.Perms)};
}

}  // namespace yvo::consent
