// Joining: hello, join, grant check and the customer's consent.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "consent/consent.h"
#include "session/internal/live.h"
#include "session/session.h"

namespace yvo::session {
namespace {

constexpr auto dialTimeout = std::chrono::seconds(20);
// Limits the wait for one message, not the whole join: each nextMessage call starts a new timer,
// also after a message that awaitJoin skips.
constexpr auto joinWait = std::chrono::seconds(30);


Error sessionEnded(const msg& m) { return Error("session ended: " + endReasonText(m.Reason)); }

// Reads broker messages into the inbox until the connection fails; then
// hands the error over and closes the inbox.
void readLoop(const Context& ctx, wsclient::Conn& ws, Chan<msg> inbox, Chan<Error> readErr) {
  for (;;) {
    auto text = ws.ReadText(ctx);
    if (!text) {
      // The error goes into readErr before the inbox closes, so whoever finds the inbox closed
      // finds the reason already there.
      readErr.TrySend(text.error());
      break;
    }
    auto m = decodeMsg(*text);
    if (!m) continue;  // not an envelope: dropped
    // Blocks while the inbox is full; cancelling ctx frees a reader whose messages nobody takes
    // any more.
    if (auto sent = inbox.Send(ctx, std::move(*m)); !sent) {
      readErr.TrySend(sent.error());
      break;
    }
  }
  inbox.Close();
}

// The permissions the first question offers: those of the grant that the
// question can grant and this configuration can carry out.
std::vector<std::string> offerFor(const grant::Claims& claims, const Config& cfg) {
  // In the question's own order, whatever the grant's.
  return consent::OnlyOffered(claims.Perms, consent::OnlyOffered(cfg.supported(), consent::ScreenPerms));
}

// The join phase: dial, hello and join, the grant check and the customer's
// consent. It ends by handing the live phase a finished value.
class joinPhase {
 public:
  joinPhase(Config cfg, hooks hk) : cfg_(std::move(cfg)), hk_(std::move(hk)) {}

  Result<> run(const Context& ctx);

 private:
  Result<msg> nextMessage(const Context& ctx);
  Result<grant::Claims> awaitJoin(const Context& ctx, const Bytes& ownKey);
  Result<consent::Answer> ask(const Context& ctx, const consent::Request& req);
  // The permissions the customer allowed, after the signed answer went out;
  // ErrDeclined when nothing is shared.
  Result<std::vector<std::string>> decide(const grant::Claims& claims, const consent::Answer& answer,
                                          const Bytes& privateKey);
  void status(const std::string& text) {
    if (cfg_.Notify) cfg_.Notify->Status(text);
  }

  Config cfg_;
  hooks hk_;
  // Null until run has dialled; awaitJoin and decide use it unchecked.
  std::unique_ptr<brokerLink> broker_;
  Chan<msg> inbox_{64};
  Chan<Error> readErr_{1};
};

Result<msg> joinPhase::nextMessage(const Context& ctx) {
  Timer timeout(joinWait);
  std::optional<msg> got;
  bool closed = false;
  switch (Select(inbox_.OnRecv([&](std::optional<msg> m) { closed = !m, got = std::move(m); }),
                 On(ctx.Done()), On(timeout.Fired()))) {
    case 0:
      if (closed) return Fail(readerError(readErr_));
      return std::move(*got);
    case 1:
      return Fail(*ctx.Err());
    default:
      return Fail("timed out waiting for Halvorn");
  }
}

Result<grant::Claims> joinPhase::awaitJoin(const Context& ctx, const Bytes& ownKey) {
  for (;;) {
    auto m = nextMessage(ctx);
    if (!m) return Fail(m.error());
    if (m->T == "join.error") return Fail(Error::Typed(JoinError{m->Code}, "join failed: " + m->Code));
    if (m->T == "session.end") return Fail(sessionEnded(*m));
    if (m->T != "join.ok") continue;

    if (m->Now > 0) {
      broker_->setOffset(m->Now - broker_->localNow());
      if (int64_t off = std::llabs(broker_->offset()); off > 60) {
        status("Note: this computer's clock is about " + std::to_string(off / 60 + 1) +
               " minutes out. Varnelle has allowed for it.");
      }
    }
    grant::Options opts;
    opts.TrustedKeys = &cfg_.TrustedKeys;
    opts.Audience = "agent";
    opts.Now = broker_->now();
    opts.OwnKey = ownKey;
    auto claims = grant::Verify(m->Grant, opts);
    if (!claims) {
      return Fail(Error::Wrapping(claims.error(), "Halvorn's reply could not be verified (" +
                                                      claims.error().Text() + ") — session refused"));
    }
    return claims;
  }
}

Result<consent::Answer> joinPhase::ask(const Context& ctx, const consent::Request& req) {
  auto [askCtx, cancelAsk] = WithCancel(ctx);
  Chan<consent::Answer> answers(1);
  Chan<Error> failures(1);
  std::jthread asker([asker = cfg_.Consent, askCtx, req, answers, failures]() mutable {
    if (!asker) {
      answers.TrySend({});  // nobody to ask: nothing is allowed
      return;
    }
    auto a = asker->Ask(askCtx, req);
    if (a) {
      answers.TrySend(std::move(*a));
    } else {
      failures.TrySend(a.error());
    }
  });
  Result<consent::Answer> result = Fail("no answer");
  bool done = false;
  while (!done) {
    done = true;
    Select(answers.OnRecv([&](std::optional<consent::Answer> a) {
             if (a) result = std::move(*a);
           }),
           failures.OnRecv([&](std::optional<Error> e) {
             if (e) result = Fail(*e);
           }),
           inbox_.OnRecv([&](std::optional<msg> m) {
             if (!m) {
               result = Fail(readerError(readErr_));
             } else if (m->T == "session.end") {
               result = Fail(sessionEnded(*m));
             } else {
               done = false;  // only the end counts while the question is open
             }
           }),
           On(ctx.Done(), [&] { result = Fail(*ctx.Err()); }));
  }
  cancelAsk();  // ends a question that is still open
  return result;
}

Result<std::vector<std::string>> joinPhase::decide(const grant::Claims& claims, const consent::Answer& answer,
                                                 const Bytes& privateKey) {
  std::vector<std::string> granted;
  if (answer.Allow) {
    // Whoever asked, the answer grants no more than the question offered.
    granted = consent::OnlyOffered(offerFor(claims, cfg_), answer.Perms);
    // An administrator copy that resumes keeps its rights without asking again.
    if (cfg_.Elevated && cfg_.Resume && contains(claims.Perms, "elevate") && !contains(granted, "elevate")) {
      granted.push_back("elevate");
    }
  }

  if (answer.Allow && consent::SharesScreen(granted)) {
    int64_t ts = broker_->now();
    std::vector<std::string> sorted = granted;
    std::sort(sorted.begin(), sorted.end());
    auto sig = consent::Sign(privateKey, claims.Sid, claims.Jti, "allow", sorted, ts);
    if (!sig) return Fail(sig.error());
    if (auto sent = broker_->send(consentMsg("allow", sorted, ts, *sig)); !sent) return Fail(sent.error());
    return granted;
  }

  int64_t ts = broker_->now();
  if (auto sig = consent::Sign(privateKey, claims.Sid, claims.Jti, "decline", {}, ts)) {
    (void)broker_->send(consentMsg("decline", {}, ts, *sig));
  }
  status("You declined. Nothing was shared.");
  return Fail(ErrDeclined);
}

Result<> joinPhase::run(const Context& ctx) {
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
  if (cfg_.FPS < 1) cfg_.FPS = 30;
  if (cfg_.Code.empty() == cfg_.Ticket.empty()) return Fail("need exactly one of code or ticket");

  auto keys = crypto::GenerateEd25519();
  if (!keys) return Fail(keys.error());

  {
    auto [dialCtx, cancelDial] = WithTimeout(ctx, dialTimeout);
    auto ws = wsclient::Dial(dialCtx, cfg_.BrokerURL, cfg_.TLS);
    cancelDial();
    if (!ws) return Fail(Wrap(ws.error(), "could not reach Halvorn"));
    broker_ = std::make_unique<brokerLink>(std::move(*ws), cfg_.Now);
  }

  // The reader lives as long as the connection, not as the session's
  // context: the session still talks to the broker after that has ended.
  auto [readCtx, stopReading] = WithCancel(Context::Background());
  std::jthread reader([&, readCtx] { readLoop(readCtx, broker_->conn(), inbox_, readErr_); });
  struct Closer {
    brokerLink& b;
    CancelFunc stop;
    ~Closer() {
      (void)b.conn().Close(1000, "bye");
      stop();
    }
  } closer{*broker_, stopReading};  // declared after the reader: runs before it is joined

  if (auto sent = broker_->send(helloMsg(cfg_, Base64Url(keys->Public))); !sent) return sent;
  if (auto sent = broker_->send(joinMsg(cfg_)); !sent) return sent;
  status("Connecting to Halvorn…");

  auto claims = awaitJoin(ctx, keys->Public);
  if (!claims) return Fail(claims.error());

  consent::Request req{.TechName = claims->Tech.Name,
                       .JobRef = claims->Job ? claims->Job->Ref : "",
                       .Perms = offerFor(*claims, cfg_),
                       .Resume = cfg_.Resume,
                       .Elevated = cfg_.Elevated};
  status("Waiting for you to allow or decline…");
  auto answer = ask(ctx, req);
  if (!answer) return Fail(answer.error());
  auto granted = decide(*claims, *answer, keys->Private);
  if (!granted) return Fail(granted.error());
  if (cfg_.Notify) {
    auto ready = cfg_.Notify->EnsureReady(ctx, Readiness{.Screen = true,
                                                         .Control = contains(*granted, "control"),
                                                         .Clipboard = contains(*granted, "clipboard")});
    if (!ready) return ready;
  }
  liveSession live(cfg_, hk_, *broker_, joined{std::move(*claims), std::move(*granted)});
  return runLive(ctx, live, inbox_, readErr_);
}

bool stillInUse(const Error& err) {
  const JoinError* join = As<JoinError>(err);
  return join && join->Code == "in_use";
}

}  // namespace

// An administrator copy can join before the copy it replaces has let go of
// the session: "in_use" then means "not yet", so it tries again for a while.
Result<> runWith(const Context& ctx, Config cfg, hooks hk) {
  const bool takingOver = cfg.Elevated && cfg.Resume;
  const auto until = Clock::now() + hk.times.handoverWait;
  for (;;) {
    joinPhase s(cfg, hk);
    Result<> r = s.run(ctx);
    if (r || !takingOver || !stillInUse(r.error()) || Clock::now() >= until) return r;
    Timer pause(hk.times.rejoinEvery);
    if (Select(On(ctx.Done()), On(pause.Fired())) == 0) return Fail(*ctx.Err());
  }
}

Result<> Run(const Context& ctx, Config cfg) { return runWith(ctx, std::move(cfg), hooks{}); }

// Keeps the order of perms and leaves out names without a description, so the result can be
// shorter than the input.
std::vector<std::string> describePerms(const std::vector<std::string>& perms) {
  std::vector<std::string> out;
  for (const auto& p : perms) {
    if (auto d = consent::Describe(p)) out.push_back(*d);
  }
  return out;
}

}  // namespace yvo::session
