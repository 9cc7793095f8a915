// Questions to the customer and their answers from the page: consent
// requests, yes/no questions and the page's own End confirmation.
#include <optional>
#include <string>
#include <vector>

#include "appui/app.h"
#include "appui/internal/page_message.h"
#include "base/mutex.h"

namespace yvo::appui {

bool App::QuestionOpen() {
  MutexLock lock(mu_);
  return !waiting_.empty() || !consent_.empty() || confirm_;
}

// Blocks until onAsk delivers the reply, the context ends or the App is done. Only an explicit yes
// gives true.
bool App::ask(const Context& ctx, Json msg) {
  // Room for one reply, so onAsk can leave it without waiting even if the asker has just given up.
  Chan<bool> box(1);
  int64_t id = 0;
  {
    MutexLock lock(mu_);
    id = ++nextID_;
    // Registered before the question is sent, so even an immediate answer finds its box.
    waiting_.emplace(id, box);
  }
  msg["t"] = "ask";
  msg["id"] = id;
  send(msg);
  std::optional<bool> reply;
  if (Select(box.OnRecv([&](std::optional<bool> v) { reply = v; }), On(ctx.Done()), On(done_)) == 0 &&
      reply) {
    return *reply;
  }
  {
    MutexLock lock(mu_);
    // Does nothing if onAsk has taken the entry in the meantime; that late reply stays unread in
    // the box.
    waiting_.erase(id);
  }
  send({{"t", "askCancel"}, {"id", id}});
  return false;
}

bool App::Confirm(const Context& ctx, const std::string& title, const std::string& question) {
  return ask(ctx, {{"title", title}, {"text", question}, {"yes", "Yes"}, {"no", "No"}, {"icon", "restart"}});
}

// A cancelled context comes back as a plain false, not as an error; Ask below does report it as a
// failure.
Result<bool> App::AskPerm(const Context& ctx, const std::string& techName, const std::string& perm) {
  return ask(ctx, {{"title", techName + " is asking for permission"},
                   {"text", consent::PermQuestion(techName, perm)},
                   {"yes", "Allow"},
                   {"no", "Don't allow"},
                   {"icon", perm}});
}

Result<consent::Answer> App::Ask(const Context& ctx, const consent::Request& req) {
  Chan<consent::Answer> box(1);
  Json perms = Json::array();
  int64_t id = 0;
  {
    MutexLock lock(mu_);
    id = ++nextID_;
    consent_.emplace(id, box);
    // Kept under the id so that onConsent can judge the page's ticks against what was really
    // offered. The reference points into the shared map, so it is used only while the lock is
    // held.
    std::vector<std::string>& offered = offered_[id];
    offered = consent::Offerable(req.Perms);
    for (const std::string& p : offered) {
      perms.push_back({{"id", p},
                       {"label", consent::Describe(p).value_or(p)},
                       {"hint", consent::Hint(p).value_or("")},
                       {"locked", p == consent::AlwaysGranted}});
    }
  }
  send({{"t", "consent"},
        {"id", id},
        {"tech", req.TechName},
        {"job", req.JobRef},
        {"resume", req.Resume},
        {"elevated", req.Elevated},
        {"perms", perms}});

  std::optional<consent::Answer> reply;
  // Unlike in `ask`, the end and the cancellation come before the answer, so a consent that
  // arrives together with either is not returned.
  const size_t which = Select(On(done_), On(ctx.Done()),
                              box.OnRecv([&](std::optional<consent::Answer> v) { reply = std::move(v); }));
  if (which == 2 && reply) return *reply;
  {
    MutexLock lock(mu_);
    consent_.erase(id);
    offered_.erase(id);
  }
  if (which == 1) return Fail(*ctx.Err());
  // The App is done: the same default Answer that onConsent sends when the customer does not
  // allow.
  return consent::Answer{};
}

// ---- answers from the page ----

void App::onConsent(const inMsg& m) {
  std::optional<Chan<consent::Answer>> box;
  std::vector<std::string> offered;
  {
    // Taking the entry out under the lock makes the first answer count; a repeat, or one that
    // comes after Ask gave up, finds no id and is ignored.
    MutexLock lock(mu_);
    auto it = consent_.find(m.id);
    if (it == consent_.end()) return;
    box = it->second;
    consent_.erase(it);
    offered = std::move(offered_[m.id]);
    offered_.erase(m.id);
  }
  consent::Answer answer;
  if (m.allow) {
    // The page's ticks are a wish; consent says what they grant.
    answer.Allow = true;
    answer.Perms = consent::Granted(offered, m.perms);
  }
  box->TrySend(std::move(answer));
}

void App::onAsk(const inMsg& m) {
  std::optional<Chan<bool>> box;
  {
    MutexLock lock(mu_);
    auto it = waiting_.find(m.id);
    if (it == waiting_.end()) return;
    box = it->second;
    waiting_.erase(it);
  }
  box->TrySend(m.yes);
}

// No task waits on this one: the flag only feeds QuestionOpen, and a message without "yes" clears
// it.
void App::onConfirm(const inMsg& m) {
  MutexLock lock(mu_);
  confirm_ = m.yes;
}

}  // namespace yvo::appui
