// A front end for tests: records what the session shows and answers
// questions as scripted.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "consent/consent.h"
#include "session/ui.h"

namespace yvo::testing {

class RecordingUI : public session::BaseUI {
 public:
  void Status(const std::string& text) override;
  void Activity(const std::string& text) override;
  void Connected(const std::string& techName, const std::vector<std::string>& descriptions) override;
  void Recording(bool on) override;
  Result<bool> AskPerm(const Context& ctx, const std::string& techName, const std::string& perm) override;
  Result<> EnsureReady(const Context& ctx, const session::Readiness& r) override;

  // Answers for AskPerm by permission; a permission without one waits until
  // the question's context ends.
  void AnswerPerm(const std::string& perm, bool allow);
  void FailReadiness(Error err);

  std::vector<std::string> Statuses() const;
  std::vector<std::vector<std::string>> ConnectedCalls() const;
  std::vector<std::string> PermQuestions() const;
  std::vector<session::Readiness> ReadinessCalls() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> statuses_ YVO_GUARDED_BY(mu_);
  std::vector<std::string> activity_ YVO_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> connected_ YVO_GUARDED_BY(mu_);
  std::map<std::string, bool> permAnswers_ YVO_GUARDED_BY(mu_);
  std::vector<std::string> permQuestions_ YVO_GUARDED_BY(mu_);
  std::vector<session::Readiness> readiness_ YVO_GUARDED_BY(mu_);
  std::optional<Error> readinessErr_ YVO_GUARDED_BY(mu_);
};

// A consent asker that gives a fixed answer, or waits for the context's end
// when it has none.
class ScriptedAsker : public consent::Asker {
 public:
  explicit ScriptedAsker(std::optional<consent::Answer> answer = std::nullopt) : answer_(std::move(answer)) {}
  Result<consent::Answer> Ask(const Context& ctx, const consent::Request& req) override;

  std::vector<consent::Request> Requests() const;
  // Fires when a question has been asked.
  Signal Asked() const { return asked_; }
  // Fires when a question ended by its context.
  Signal Withdrawn() const { return withdrawn_; }

 private:
  std::optional<consent::Answer> answer_;
  mutable Mutex mu_;
  std::vector<consent::Request> requests_ YVO_GUARDED_BY(mu_);
  Signal asked_;
  Signal withdrawn_;
};

}  // namespace yvo::testing
