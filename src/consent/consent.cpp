#include "consent/consent.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace yvo::consent {
namespace {

// The code point at s[i] (advancing i); -1 for a byte that does not start a
// well-formed sequence.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  int n = b0 < 0x80 ? 0 : (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : -1;
  if (n < 0 || s.size() - i <= static_cast<size_t>(n)) {
    ++i;
    return n == 0 ? b0 : -1;
  }
  int32_t cp = n == 0 ? b0 : b0 & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return -1;
  }
  i += n + 1;
  return cp;
}

bool IsSpace(int32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Without leading and trailing Unicode white space (a terminal may send a
// no-break space or a CR before the line feed).
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!IsSpace(NextCodePoint(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (!IsSpace(NextCodePoint(s, i))) end = i;
  }
  return s.substr(0, end);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> Describe(const std::string& perm) {
  static const std::pair<const char*, const char*> kDescriptions[] = {
      {"view", "See your screen"},
      {"control", "Use your mouse and keyboard"},
      {"clipboard", "Copy and paste between your PC and theirs"},
      {"chat", "Chat with you"},
      {"files", "Send files to you and copy files from your PC"},
      {"terminal", "Run commands and diagnostic tools (every command is logged)"},
      {"elevate", "Work as administrator (restart in Safe Mode, admin programs)"},
      {"record", "Record the session (kept for 90 days, then deleted)"},
  };
  for (const auto& [name, text] : kDescriptions) {
    if (perm == name) return std::string(text);
  }
  return std::nullopt;
}

std::string Message(const Request& req) {
  std::string job = req.JobRef.empty() ? "" : " (job " + req.JobRef + ")";
  std::string msg;
  if (req.Resume) {
    msg = "Reconnect to " + req.TechName + " from Halvorn" + job + "?\n\n";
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
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string extra;
  if (perm == "record") {
    extra = "\n\nA red \"Recording\" label shows while it's on.";
  } else if (perm == "elevate") {
    extra =
        "\n\nWindows will then ask you to confirm. Varnelle restarts itself as administrator and asks you to "
        "reconnect.";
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
  Answer granted{.Allow = true, .Perms = {}};
  for (const std::string& perm : req.Perms) {
    if (std::ranges::find(ScreenPerms, perm) != ScreenPerms.end()) granted.Perms.push_back(perm);
  }
  return granted;
}

}  // namespace yvo::consent
