// The live session loop: waits for the first of the broker's messages, the
// in-session requests, the customer's actions, the transport's loss, the
// reconnect timer and the customer's end, and handles each in turn.
#include "session/live.h"

namespace yvo::session {

Error readerError(Chan<Error>& readErr) {
  auto err = readErr.TryRecv();
  return err ? *err : Error("connection closed");
}

Result<> runner::stream(const Context& ctx, const grant::Claims& claims, Chan<msg> inbox, Chan<Error> readErr) {
  liveLoop loop(*this, ctx, claims, std::move(inbox), std::move(readErr));
  return loop.run();
}

liveLoop::liveLoop(runner& r, const Context& ctx, const grant::Claims& claims, Chan<msg> inbox,
                   Chan<Error> readErr)
    : r_(r),
      ctx_(ctx),
      claims_(claims),
      inbox_(std::move(inbox)),
      readErr_(std::move(readErr)),
      asks_(WithCancel(ctx)) {
  HandlerFactory make = r_.hk.newHandler ? r_.hk.newHandler : NewControlHandler;
  control::Deps deps = buildDeps();
  hasFiles_ = static_cast<bool>(deps.Files);
  handler_ = make(std::move(deps));
  if (r_.cfg.Notify) uiEvents_ = r_.cfg.Notify->Events();
}

liveLoop::~liveLoop() {
  stopTransport();
  if (r_.cfg.Source) (void)r_.cfg.Source->Close();
  handler_->Close();
  asks_.second();
  questions_.clear();  // joins the question threads
}

Result<> liveLoop::run() {
  connected();
  Chan<UIEvent> noEvents;
  for (;;) {
    Outcome end;
    Signal trDone = tr_ ? tr_->Done() : never_;
    Signal reconnect = reconnect_ ? reconnect_->Fired() : never_;
    Select(inbox_.OnRecv([&](std::optional<msg> m) { end = onBroker(std::move(m)); }),
           r_.resumeCh.OnRecv([&](std::optional<resumeReq> req) {
             if (req) onResumeRequest(std::move(*req));
           }),
           permDone_.OnRecv([&](std::optional<permResult> res) {
             if (res) end = onPermResult(std::move(*res));
           }),
           r_.handoverCh.OnRecv([&](std::optional<handover> h) {
             if (h) end = onHandover(*h);
           }),
           uiEvents_.value_or(noEvents).OnRecv([&](std::optional<UIEvent> e) {
             if (!e) {
               uiEvents_.reset();  // the front end has no more actions
             } else {
               onCustomer(*e);
             }
           }),
           On(trDone, [&] { onDrop(); }), On(reconnect, [&] { end = onReconnectTimeout(); }),
           On(ctx_.Done(), [&] { end = onCustomerEnd(); }));
    if (end) return *end;
  }
}

liveLoop::Outcome liveLoop::onBroker(std::optional<msg> m) {
  if (!m) return Fail(Wrap(readerError(readErr_), "connection to Halvorn lost"));
  const std::string& t = m->T;
  if (t == "ice") {
    ice_ = m->IceServers;
    if (!tr_) {
      if (auto started = startTransport(); !started) return started;
    }
  } else if (t == "rtc.reset") {
    reconnect_.reset();
    if (auto started = startTransport(); !started) return started;
  } else if (t == "rtc.answer") {
    if (tr_) {
      if (auto applied = tr_->SetAnswer(m->SDP); !applied) return applied;
    }
  } else if (t == "rtc.candidate") {
    onCandidate(*m);
  } else if (t == "rec.state") {
    onRecording(m->On);
  } else if (t == "shot.taken") {
    if (r_.cfg.Notify) r_.cfg.Notify->Activity("Your technician saved a screenshot of your screen for your job record.");
  } else if (t == "perm.request") {
    permRequest(m->Perm);
  } else if (t == "resume.ticket" || t == "resume.error") {
    onResumeAnswer(*m);
  } else if (t == "session.end") {
    r_.status("Session ended: " + endReasonText(m->Reason) + ".");
    return Ok();
  }
  return std::nullopt;
}

void liveLoop::onCandidate(const msg& m) {
  if (!tr_ || m.Candidate.is_null()) return;
  auto c = decodeCandidate(m.Candidate);
  if (c && !c->Candidate.empty()) (void)tr_->AddCandidate(*c);
}

void liveLoop::onRecording(bool on) {
  if (r_.cfg.Notify) {
    r_.cfg.Notify->Recording(on);
    if (on) r_.cfg.Notify->Status("This session is being recorded.");
  }
  r_.live.recording = on;
  r_.pointerInFrame();
}

void liveLoop::permRequest(const std::string& perm) {
  if (!contains(claims_.Perms, perm)) {
    (void)r_.send(permAnswerMsg(perm, false));
  } else if (r_.has(perm)) {
    (void)r_.send(permAnswerMsg(perm, true));
  } else if (asking_.insert(perm).second) {
    questions_.emplace_back([this, perm, ctx = asks_.first] { r_.askPerm(ctx, perm, permDone_); });
  }
}

liveLoop::Outcome liveLoop::onPermResult(permResult res) {
  asking_.erase(res.perm);
  if (res.allow) r_.perms.add(res.perm);
  (void)r_.send(permAnswerMsg(res.perm, res.allow));
  if (res.err) {
    if (auto tr = current()) sendCtl(*tr, {{"t", "notice"}, {"text", "Admin mode didn't start: " + res.err->Text()}});
  }
  if (res.then) return onHandover(*res.then);
  handler_->PermsChanged();
  connected();
  return std::nullopt;
}

void liveLoop::onResumeRequest(resumeReq req) {
  if (pendingResume_) {
    req.reply.TrySend({.err = Error("already restarting")});
    return;
  }
  (void)r_.send(resumeMsg(req.purpose));
  pendingResume_ = std::move(req);
}

void liveLoop::onResumeAnswer(const msg& m) {
  if (!pendingResume_) return;
  resumeReply reply;
  // A ticket of any other length counts as a failure, so a cut-off one never reaches the restart
  // or relaunch.
  if (m.T == "resume.ticket" && m.Ticket.size() == 43) {
    reply.ticket = m.Ticket;
  } else {
    reply.err = Error("Halvorn couldn't set up the reconnect (" + m.Code + ")");
  }
  pendingResume_->reply.TrySend(std::move(reply));
  pendingResume_.reset();
}

Result<> liveLoop::onHandover(const handover& h) {
  (void)r_.send(endMsg(h.reason));
  stopTransport();
  return h.then();
}

void liveLoop::onDrop() {
  stopTransport();
  r_.status("The connection to your technician dropped. Nothing is being shared while they reconnect…");
  reconnect_.emplace(r_.hk.times.reconnect);
}

Result<> liveLoop::onReconnectTimeout() {
  (void)r_.send(endMsg("peer_failed"));
  r_.status("Your technician didn't reconnect. Session ended.");
  return Fail("the connection to your technician failed");
}

Result<> liveLoop::onCustomerEnd() {
  (void)r_.send(endMsg("ended_by_customer"));
  r_.status("Session ended.");
  return Ok();
}

void liveLoop::connected() {
  if (r_.cfg.Notify) r_.cfg.Notify->Connected(r_.techName, describePerms(r_.perms.List()));
}

}  // namespace yvo::session
