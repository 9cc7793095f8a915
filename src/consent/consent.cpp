/*
 * Builds the texts that ask the customer for consent and turns one line typed on a terminal into
 * an Answer. Describe is the shared table: Message lists its texts as bullets and PermQuestion
 * works one into a sentence. Terminal::Ask prints Message, waits for a line and, on a yes, grants
 * those requested permissions that are in ScreenPerms.
 */
#include "consent/consent.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace yvo::consent {
namespace {

// Only A to Z change, whatever the locale; the bytes of longer UTF-8 characters pass through
// untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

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
  // "See your screen" follows "asking to:" and so becomes "see your screen"; an empty name or a
  // first byte outside A to Z stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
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
  // The whole trimmed line has to match: " Yes " allows, "yes please" and an empty line decline.
  if (answer != "yes" && answer != "y") return Answer{};
  Answer granted{.Allow = true, .Perms = {}};
  for (const std::string& perm : req.Perms) {
    // A yes to a request for view, terminal and files grants view and files, in that order; a
    // repeated name is repeated.
    if (std::ranges::find(ScreenPerms, perm) != ScreenPerms.end()) granted.Perms.push_back(perm);
  }
  return granted;
}

}  // namespace yvo::consent
