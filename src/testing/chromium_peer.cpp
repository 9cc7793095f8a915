#include "testing/chromium_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace yvo::testing {
namespace {

// The console side: answers, reports channels, messages and video, echoes
// "ping" texts on "ctl" straight back (for round-trip figures) and does
// what the test asks.
constexpr const char* kPage = R"html(<!doctype html>
<html><body><script>
const port = new URLSearchParams(location.search).get('port');
const ws = new WebSocket('ws://127.0.0.1:' + port + '/');
const report = (o) => ws.send(JSON.stringify(o));
let pc = null, remoteSet = false;
const pending = [], chans = {};
const bytes = {};

function watch(ch) {
  chans[ch.label] = ch;
  ch.binaryType = 'arraybuffer';
  bytes[ch.label] = 0;
  // Chromium now and then fires "open" twice on the same channel object (the
  // channel is already open when it is handed over): report it once. A second
  // channel for the same stream is another object and is still reported.
  let opened = false;
  ch.onopen = () => {
    if (opened) return;
    opened = true;
    report({t: 'open', label: ch.label, id: ch.id, ordered: ch.ordered,
      maxRetransmits: ch.maxRetransmits, maxPacketLifeTime: ch.maxPacketLifeTime,
      protocol: ch.protocol, negotiated: ch.negotiated});
  };
  ch.onclose = () => report({t: 'chanclose', label: ch.label});
  ch.onmessage = (e) => {
    const text = typeof e.data === 'string';
    if (text && ch.label === 'ctl' && e.data.startsWith('ping')) { ch.send(e.data); return; }
    if (ch.label === 'screen') { bytes.screen += e.data.byteLength; return; }
    report({t: 'msg', label: ch.label, text, data: text ? e.data : new TextDecoder().decode(e.data)});
  };
}

// The answer with its video section rejected as the standard says: port 0,
// and out of the bundle group.
function rejectVideo(sdp) {
  const sections = sdp.split(/(?=^m=)/m);
  const i = sections.findIndex((s) => s.startsWith('m=video '));
  if (i < 0) return sdp;
  const mid = (sections[i].match(/^a=mid:(.*)\r$/m) || [])[1];
  sections[i] = sections[i].replace(/^m=video \d+/, 'm=video 0');
  sections[0] = sections[0].replace(/^(a=group:BUNDLE.*)\r$/m,
    (_, line) => line.split(' ').filter((m) => m !== mid).join(' ') + '\r');
  return sections.join('');
}

async function addCandidate(c) {
  try { await pc.addIceCandidate(c); } catch (e) { report({t: 'error', where: 'candidate', msg: String(e)}); }
}

ws.onmessage = async (ev) => {
  const m = JSON.parse(ev.data);
  try {
    if (m.t === 'offer') {
      pc = new RTCPeerConnection();
      pc.onicecandidate = (e) => report(e.candidate
        ? {t: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
           sdpMLineIndex: e.candidate.sdpMLineIndex}
        : {t: 'gathered'});
      pc.ondatachannel = (e) => watch(e.channel);
      pc.onconnectionstatechange = () => report({t: 'state', state: pc.connectionState});
      pc.ontrack = (e) => {
        report({t: 'track', kind: e.track.kind, streams: e.streams.map((s) => s.id)});
        const v = document.createElement('video');
        v.muted = true; v.autoplay = true;
        v.srcObject = e.streams[0] || new MediaStream([e.track]);
        document.body.appendChild(v);
        v.play().catch(() => {});
      };
      await pc.setRemoteDescription({type: 'offer', sdp: m.sdp});
      remoteSet = true;
      for (const c of pending.splice(0)) await addCandidate(c);
      const answer = await pc.createAnswer();
      if (m.rejectVideo) answer.sdp = rejectVideo(answer.sdp);
      await pc.setLocalDescription(answer);
      report({t: 'answer', sdp: pc.localDescription.sdp});
    } else if (m.t === 'candidate') {
      const c = m.candidate ? {candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex} : null;
      if (c === null) return;
      if (remoteSet) await addCandidate(c); else pending.push(c);
    } else if (m.t === 'send') {
      chans[m.label].send(m.text ? m.data : new TextEncoder().encode(m.data));
    } else if (m.t === 'stats') {
      let decoded = 0;
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') decoded = r.framesDecoded || 0;
      });
      report({t: 'stats', framesDecoded: decoded, screenBytes: bytes.screen || 0});
    } else if (m.t === 'extra') {
      const x = pc.createDataChannel('extra');
      x.onclose = () => report({t: 'extraclosed'});
    } else if (m.t === 'close') {
      pc.close();
      report({t: 'closed'});
    }
  } catch (e) {
    report({t: 'error', where: m.t, msg: String(e)});
  }
};
</script></body></html>
)html";

// Turns a page report into a transport candidate, or nullopt when the candidate text is absent or
// not a string. The page may report sdpMid or sdpMLineIndex as null; such a field stays unset.
// Each contains check precedes the lookup because operator[] on a const object needs an existing
// key.
std::optional<transport::Candidate> CandidateOf(const Json& m) {
  transport::Candidate c;
  if (!m.contains("candidate") || !m["candidate"].is_string()) return std::nullopt;
  c.Candidate = m["candidate"].get<std::string>();
  if (m.contains("sdpMid") && m["sdpMid"].is_string()) c.SDPMid = m["sdpMid"].get<std::string>();
  if (m.contains("sdpMLineIndex") && m["sdpMLineIndex"].is_number_unsigned()) {
    c.SDPMLineIndex = m["sdpMLineIndex"].get<uint16_t>();
  }
  return c;
}

}  // namespace

// Only checks that the file may be executed; nothing is started.
bool ChromiumPeer::Available() { return access(kBrowser, X_OK) == 0; }

std::unique_ptr<ChromiumPeer> ChromiumPeer::Launch() {
  std::unique_ptr<ChromiumPeer> p(new ChromiumPeer());
  char tmpl[] = "/tmp/yvo-rtc-chromium-XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  p->dir_ = tmpl;
  std::ofstream(p->dir_ + "/console.html") << kPage;
  p->server_ = WsServer::Start();
  const std::string url = "file://" + p->dir_ + "/console.html?port=" + std::to_string(p->server_->Port());
  const std::string profile = "--user-data-dir=" + p->dir_ + "/profile";
  const std::string log = p->dir_ + "/chromium.log";
  p->pid_ = fork();
  if (p->pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    setpgid(0, 0);  // the browser's helpers end with it
    execl(kBrowser, kBrowser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns", profile.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  p->conn_ = p->server_->Accept(std::chrono::seconds(60));
  if (!p->conn_) return nullptr;
  return p;
}

void ChromiumPeer::Kill() {
  // Covers a browser that was never started, a failed fork and a second call. Without it a pid_ of
  // -1 would turn into a signal to process 1.
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  // Reaps the child so that no zombie stays behind.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ChromiumPeer::~ChromiumPeer() {
  // The browser ends first, because it could still be writing to its profile while the folder is
  // removed.
  Kill();
  conn_.reset();
  server_.reset();
  std::error_code ec;
  // Setting YVO_KEEP_CHROMIUM, to whatever value, keeps the folder with the page, profile and
  // chromium.log. The error code overload keeps a failed removal from throwing out of the
  // destructor.
  if (!dir_.empty() && std::getenv("YVO_KEEP_CHROMIUM") == nullptr) std::filesystem::remove_all(dir_, ec);
}

void ChromiumPeer::Send(const Json& msg) { conn_->SendText(Encode(msg)); }

Result<std::string> ChromiumPeer::Connect(transport::Transport& t, const AnswerEdit& edit) {
  transport_ = &t;
  auto offer = t.Start({}, [this](std::optional<transport::Candidate> c) {
    Json m = {{"t", "candidate"}};
    if (c) {
      m["candidate"] = c->Candidate;
      if (c->SDPMid) m["sdpMid"] = *c->SDPMid;
      if (c->SDPMLineIndex) m["sdpMLineIndex"] = *c->SDPMLineIndex;
    }
    Send(m);
  });
  if (!offer) return offer;
  Send({{"t", "offer"}, {"sdp", *offer}, {"rejectVideo", rejectVideo_}});
  auto answer = Expect("answer");
  if (!answer) return Fail("the page gave no answer");
  std::string sdp = (*answer)["sdp"].get<std::string>();
  if (edit) sdp = edit(std::move(sdp));
  if (auto r = t.SetAnswer(sdp); !r) return Fail(r.error());
  answered_ = true;
  for (const auto& c : early_) (void)t.AddCandidate(c);
  early_.clear();
  return offer;
}

std::optional<Json> ChromiumPeer::Next(std::chrono::milliseconds timeout) {
  auto text = conn_->ReadText(timeout);
  if (!text) return std::nullopt;
  // Text that is not a JSON object gives nullopt as well, so Expect gives up on it just as on a
  // time-out.
  return ParseObject(*text);
}

std::optional<Json> ChromiumPeer::Expect(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time-out covers the whole call, not each message: with 20 s given and an unrelated
    // report after 5 s, the next read waits at most 15 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Next(left);
    if (!m) return std::nullopt;
    const std::string t = m->value("t", "");
    // Tested before the candidate case, so a caller that asks for "candidate" gets the message
    // itself and the transport does not.
    if (t == type) return m;
    if (t == "candidate" && transport_) {
      if (auto c = CandidateOf(*m)) {
        if (answered_) {
          (void)transport_->AddCandidate(*c);
        } else {
          early_.push_back(*c);
        }
      }
      continue;
    }
    // Before Connect has set a transport, candidates end up here too.
    seen_.push_back(std::move(*m));
  }
}

int64_t ChromiumPeer::FramesDecoded() {
  Send({{"t", "stats"}});
  auto s = Expect("stats", std::chrono::seconds(5));
  // -1 means no reply within five seconds, while 0 is a reply with no decoded frames. Before an
  // offer the page has no connection and reports an error instead, so the result is -1.
  return s ? s->value("framesDecoded", int64_t{0}) : -1;
}

}  // namespace yvo::testing
