// The live session loop: waits for the first of the broker's messages, the
// in-session requests, the customer's actions, the transport's loss, the
// reconnect timer and the customer's end, and handles each in turn.
#include <algorithm>

#include "session/internal/live.h"

namespace yvo::session {

liveSession::liveSession(const Config& c, const hooks& h, brokerLink& b, joined j)
    : cfg(c), hk(h), broker(b), claims(std::move(j.claims)), techName(claims.Tech.Name), live(capture::PointerReportsOf(c.Source)) {
  for (const auto& p : j.granted) perms.add(p);
}

stream::Deps liveSession::media() const {
  return {.Source = cfg.Source,
          .NewVideo = cfg.NewVideo,
          .FPS = cfg.FPS,
          .Live = &live,
          .Times = hk.times.media,
          .TechName = techName,
          .ShowStatus = [this](const std::string& text) { status(text); },
          .FrameSent = hk.frameSent};
}

Result<> runLive(const Context& ctx, liveSession& s, Chan<msg> inbox, Chan<Error> readErr) {
  liveLoop loop(s, ctx, std::move(inbox), std::move(readErr));
  return loop.run();
}

liveLoop::liveLoop(liveSession& s, const Context& ctx, Chan<msg> inbox, Chan<Error> readErr)
    : s_(s),
      ctx_(ctx),
      inbox_(std::move(inbox)),
      readErr_(std::move(readErr)),
      work_(WithCancel(ctx)),
      asks_(WithCancel(ctx)) {
  control::Factory make = s_.hk.newHandler ? s_.hk.newHandler : control::NewHandler;
  handler_ = make(buildDeps());
  if (s_.cfg.Notify) uiEvents_ = s_.cfg.Notify->Events();
}

liveLoop::~liveLoop() {
  endWork();
  stopTransport();
  present(false);  // again: a mark may have come in before the transport stopped
  if (s_.cfg.Source) (void)s_.cfg.Source->Close();
  handler_->Close();
  asks_.second();
  if (question_.joinable()) question_.join();
}

Result<> liveLoop::run() {
  connected();
  Chan<UIEvent> noEvents;
  for (;;) {
    Outcome end;
    Signal trDone = tr_ ? tr_->Done() : never_;
    Signal reconnect = reconnect_ ? reconnect_->Fired() : never_;
    Select(inbox_.OnRecv([&](std::optional<msg> m) { end = onBroker(std::move(m)); }),
           s_.resumeCh.OnRecv([&](std::optional<resumeReq> req) {
             if (req) onResumeRequest(std::move(*req));
           }),
           permDone_.OnRecv([&](std::optional<permResult> res) {
             if (res) end = onPermResult(std::move(*res));
           }),
           s_.handoverCh.OnRecv([&](std::optional<handover> h) {
             if (h) end = onHandover(*h);
           }),
           console_.OnRecv([&](std::optional<control::SessionEvent> e) {
             if (e) onConsole(*e);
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
    if (s_.cfg.Notify) s_.cfg.Notify->Activity("Your technician saved a screenshot of your screen for your job record.");
  } else if (t == "perm.request") {
    permRequest(m->Perm);
  } else if (t == "resume.ticket" || t == "resume.error") {
    onResumeAnswer(*m);
  } else if (t == "session.end") {
    s_.status("Session ended: " + endReasonText(m->Reason) + ".");
    return Ok();
  }
  return std::nullopt;
}

void liveLoop::onCandidate(const msg& m) {
  if (tr_ && m.Candidate && !m.Candidate->Candidate.empty()) (void)tr_->AddCandidate(*m.Candidate);
}

void liveLoop::onRecording(bool on) {
  if (s_.cfg.Notify) {
    s_.cfg.Notify->Recording(on);
    if (on) s_.cfg.Notify->Status("This session is being recorded.");
  }
  s_.live.SetRecording(on);
}

void liveLoop::onConsole(const control::SessionEvent& e) {
  if (std::holds_alternative<control::ConsoleDrawsPointer>(e)) {
    s_.live.SetPointerLocal(true);
  } else if (auto* q = std::get_if<control::QualityChosen>(&e)) {
    s_.live.SetPreset(q->Preset);
    s_.broker.audit("quality", {{"preset", q->Preset}});
  } else {
    s_.live.Poke();  // another monitor: show it at once
  }
}

// The customer sees one question at a time; a request for another
// permission waits its turn, one for a permission already in line is the
// same request. What the grant or this build can't give is refused at once.
void liveLoop::permRequest(const std::string& perm) {
  bool askable = s_.cfg.Notify && contains(s_.cfg.supported(), perm);
  if (!contains(s_.claims.Perms, perm) || !askable) {
    (void)s_.broker.send(permAnswerMsg(perm, false));
  } else if (s_.has(perm)) {
    (void)s_.broker.send(permAnswerMsg(perm, true));
  } else if (asking_ != perm && std::find(waiting_.begin(), waiting_.end(), perm) == waiting_.end()) {
    waiting_.push_back(perm);
    askNext();
  }
}

void liveLoop::askNext() {
  if (asking_ || waiting_.empty()) return;
  asking_ = waiting_.front();
  waiting_.pop_front();
  question_ = std::jthread([this, perm = *asking_, ctx = asks_.first] { s_.askPerm(ctx, perm, permDone_); });
}

liveLoop::Outcome liveLoop::onPermResult(permResult res) {
  question_.join();  // its last step was handing over this result
  asking_.reset();
  if (res.allow) s_.perms.add(res.perm);
  (void)s_.broker.send(permAnswerMsg(res.perm, res.allow));
  if (res.err) {
    if (auto tr = current()) transport::SendCtl(*tr, {{"t", "notice"}, {"text", "Admin mode didn't start: " + res.err->Text()}});
  }
  if (res.then) return onHandover(*res.then);
  handler_->PermsChanged();
  connected();
  askNext();
  return std::nullopt;
}

void liveLoop::onResumeRequest(resumeReq req) {
  if (pendingResume_) {
    req.reply.TrySend({.err = Error("already restarting")});
    return;
  }
  (void)s_.broker.send(resumeMsg(req.purpose));
  pendingResume_ = std::move(req);
}

void liveLoop::onResumeAnswer(const msg& m) {
  if (!pendingResume_) return;
  resumeReply reply;
  if (m.T == "resume.ticket" && m.Ticket.size() == 43) {
    reply.ticket = m.Ticket;
  } else {
    reply.err = Error("Halvorn couldn't set up the reconnect (" + m.Code + ")");
  }
  pendingResume_->reply.TrySend(std::move(reply));
  pendingResume_.reset();
}

Result<> liveLoop::onHandover(const handover& h) {
  endWork();
  (void)s_.broker.send(endMsg(h.reason));
  stopTransport();
  return h.then();
}

void liveLoop::onDrop() {
  stopTransport();
  present(false);  // nothing is shared until the technician is back
  s_.status("The connection to your technician dropped. Nothing is being shared while they reconnect…");
  reconnect_.emplace(s_.hk.times.reconnect);
}

Result<> liveLoop::onReconnectTimeout() {
  endWork();
  (void)s_.broker.send(endMsg("peer_failed"));
  s_.status("Your technician didn't reconnect. Session ended.");
  return Fail("the connection to your technician failed");
}

Result<> liveLoop::onCustomerEnd() {
  endWork();
  (void)s_.broker.send(endMsg("ended_by_customer"));
  s_.status("Session ended.");
  return Ok();
}

// Before the session's last words and the transport's stop, which may hang
// on the network: nothing the technician started may outlive the session,
// and no key may stay held.
void liveLoop::endWork() {
  work_.second();
  handler_->ReleaseInput();
  present(false);
}

void liveLoop::connected() {
  if (s_.cfg.Notify) s_.cfg.Notify->Connected(s_.techName, describePerms(s_.perms.List()));
  present(!s_.live.Paused());
}

// What the customer's screen shows of the technician follows what the
// technician can see: the frame, and the marks, which go when it goes.
void liveLoop::present(bool on) {
  if (s_.cfg.Presence) s_.cfg.Presence(on);
  if (!on && s_.cfg.Laser) s_.cfg.Laser->Clear();
}

}  // namespace yvo::session
