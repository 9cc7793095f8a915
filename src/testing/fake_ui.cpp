/*
 * Records what a session tells its front end and plays back scripted answers, so that a test can
 * check both. Calls from the session append to lists under mu_, and the getters return copies
 * taken under the same lock, so a test may look while the session still runs. A question with no
 * scripted answer waits, holding no lock, until its context ends.
 */
#include "testing/fake_ui.h"

#include "base/mutex.h"

namespace yvo::testing {

void RecordingUI::Status(const std::string& text) {
  MutexLock lock(mu_);
  statuses_.push_back(text);
}

void RecordingUI::Activity(const std::string& text) {
  MutexLock lock(mu_);
  activity_.push_back(text);
}

void RecordingUI::Connected(const std::string&, const std::vector<std::string>& descriptions) {
  MutexLock lock(mu_);
  connected_.push_back(descriptions);
}

void RecordingUI::Recording(bool) {}

Result<bool> RecordingUI::AskPerm(const Context& ctx, const std::string&, const std::string& perm) {
  // The answer is copied out so that the wait below holds no lock. It is looked up once, so an
  // AnswerPerm that comes later does not end a question already waiting.
  std::optional<bool> answer;
  {
    MutexLock lock(mu_);
    permQuestions_.push_back(perm);
    if (auto it = permAnswers_.find(perm); it != permAnswers_.end()) answer = it->second;
  }
  if (answer) return *answer;
  (void)Wait(ctx, Signal());
  return false;
}

Result<> RecordingUI::EnsureReady(const Context&, const session::Readiness& r) {
  MutexLock lock(mu_);
  readiness_.push_back(r);
  if (readinessErr_) return Fail(*readinessErr_);
  return Ok();
}

void RecordingUI::AnswerPerm(const std::string& perm, bool allow) {
  MutexLock lock(mu_);
  permAnswers_[perm] = allow;
}

void RecordingUI::FailReadiness(Error err) {
  MutexLock lock(mu_);
  readinessErr_ = std::move(err);
}

std::vector<std::string> RecordingUI::Statuses() const {
  MutexLock lock(mu_);
  return statuses_;
}

std::vector<std::vector<std::string>> RecordingUI::ConnectedCalls() const {
  MutexLock lock(mu_);
  return connected_;
}

std::vector<std::string> RecordingUI::PermQuestions() const {
  MutexLock lock(mu_);
  return permQuestions_;
}

std::vector<session::Readiness> RecordingUI::ReadinessCalls() const {
  MutexLock lock(mu_);
  return readiness_;
}

Result<consent::Answer> ScriptedAsker::Ask(const Context& ctx, const consent::Request& req) {
  {
    MutexLock lock(mu_);
    requests_.push_back(req);
  }
  // Fired after the request is stored, so a test woken by Asked() finds it in Requests().
  asked_.Fire();
  if (answer_) return *answer_;
  (void)Wait(ctx, Signal());
  withdrawn_.Fire();
  return Fail(*ctx.Err());
}

std::vector<consent::Request> ScriptedAsker::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

}  // namespace yvo::testing
