// The console's answer and candidates as a real transport takes them:
// webrtcbin in this process, started as for a session, with no peer (run in
// a network namespace of its own, so that no check leaves the machine). An
// input is the answer, then, after a line "--", one candidate a line:
// "<m-line index> <candidate>" or "<mid> <candidate>". The answer is set
// again at the end, as a console may send it twice; that also waits until
// the stack has taken every candidate. Whatever the checks let through must
// not reach an assertion of the stack; criticals count, as in the tests.
#include <glib.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtc.h"

namespace {

struct Input {
  std::string answer;
  std::vector<yvo::transport::Candidate> candidates;
};

yvo::transport::Candidate CandidateOf(std::string_view line) {
  yvo::transport::Candidate c;
  size_t space = line.find(' ');
  std::string_view tag = line.substr(0, space);
  c.Candidate = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
  uint16_t index = 0;
  auto [end, err] = std::from_chars(tag.data(), tag.data() + tag.size(), index);
  if (err == std::errc() && end == tag.data() + tag.size()) {
    c.SDPMLineIndex = index;
  } else {
    c.SDPMid = std::string(tag);
  }
  return c;
}

Input Split(std::string_view text) {
  static constexpr std::string_view kSeparator = "\n--\n";
  Input in;
  size_t at = text.find(kSeparator);
  in.answer = std::string(text.substr(0, at));
  if (at == std::string_view::npos) return in;
  for (std::string_view rest = text.substr(at + kSeparator.size()); !rest.empty();) {
    size_t end = rest.find('\n');
    if (std::string_view line = rest.substr(0, end); !line.empty()) in.candidates.push_back(CandidateOf(line));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return in;
}

// An abort, which the fuzzer catches and keeps the input of (GLib's own
// fatal messages stop at a breakpoint trap, which it does not).
void AbortOnCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  g_log_default_handler(domain, level, message, nullptr);
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_set_default_handler(AbortOnCritical, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in = Split(std::string_view(reinterpret_cast<const char*>(data), size));
  auto t = yvo::rtc::New();
  auto offer = t->Start({}, [](std::optional<yvo::transport::Candidate>) {});
  if (!offer) std::abort();  // the harness itself is broken
  (void)t->SetAnswer(in.answer);
  for (const auto& c : in.candidates) (void)t->AddCandidate(c);
  (void)t->SetAnswer(in.answer);
  (void)t->Close();
  return 0;
}
