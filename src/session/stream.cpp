// The live session. For now it follows the broker and answers permission
// requests until the session ends; the media and the console's transport
// join it here.
#include <set>
#include <thread>

#include "session/runner.h"

namespace yvo::session {

Error readerError(Chan<Error>& readErr) {
  auto err = readErr.TryRecv();
  return err ? *err : Error("connection closed");
}

void runner::askPerm(const Context& ctx, const std::string& perm, Chan<permResult> results) {
  bool allow = false;
  if (cfg.Notify && contains(cfg.supported(), perm)) {
    auto [askCtx, cancel] = WithTimeout(ctx, permAskTimeout);
    auto answer = cfg.Notify->AskPerm(askCtx, techName, perm);
    cancel();
    allow = answer.value_or(false);
  }
  (void)results.Send(ctx, permResult{perm, allow});
}

namespace {

// The live loop's own state: questions in progress and their threads.
class Live {
 public:
  Live(runner& r, const Context& ctx, const grant::Claims& claims)
      : r_(r), claims_(claims), asks_(WithCancel(ctx)) {}
  ~Live() {
    asks_.second();
    questions_.clear();  // joins the question threads
  }

  void connected() {
    if (r_.cfg.Notify) r_.cfg.Notify->Connected(r_.techName, describePerms(r_.perms.List()));
  }

  void permRequest(const std::string& perm) {
    if (!contains(claims_.Perms, perm)) {
      (void)r_.send(permAnswerMsg(perm, false));
    } else if (r_.has(perm)) {
      (void)r_.send(permAnswerMsg(perm, true));
    } else if (asking_.insert(perm).second) {
      questions_.emplace_back([this, perm] { r_.askPerm(asks_.first, perm, permDone_); });
    }
  }

  void permAnswered(const permResult& res) {
    asking_.erase(res.perm);
    if (res.allow) r_.perms.add(res.perm);
    (void)r_.send(permAnswerMsg(res.perm, res.allow));
    connected();
  }

  Chan<permResult> permDone() const { return permDone_; }

 private:
  runner& r_;
  const grant::Claims& claims_;
  std::pair<Context, CancelFunc> asks_;
  std::set<std::string> asking_;
  Chan<permResult> permDone_{8};
  std::vector<std::jthread> questions_;
};

}  // namespace

Result<> runner::stream(const Context& ctx, const grant::Claims& claims, Chan<msg> inbox, Chan<Error> readErr) {
  Live live(*this, ctx, claims);
  live.connected();
  auto status = [this](const std::string& text) {
    if (cfg.Notify) cfg.Notify->Status(text);
  };
  for (;;) {
    std::optional<Result<>> end;
    Select(inbox.OnRecv([&](std::optional<msg> m) {
             if (!m) {
               end = Fail(Wrap(readerError(readErr), "connection to Halvorn lost"));
             } else if (m->T == "session.end") {
               status("Session ended: " + endReasonText(m->Reason) + ".");
               end = Ok();
             } else if (m->T == "perm.request") {
               live.permRequest(m->Perm);
             }
           }),
           live.permDone().OnRecv([&](std::optional<permResult> res) { live.permAnswered(*res); }),
           On(ctx.Done(), [&] {
             (void)send(endMsg("ended_by_customer"));
             status("Session ended.");
             end = Ok();
           }));
    if (end) return *end;
  }
}

}  // namespace yvo::session
