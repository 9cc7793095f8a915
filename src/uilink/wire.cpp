/*
 * Carries the link's messages, one JSON object to a packet, with at most one descriptor kept from
 * each. SendPacket encodes and checks the size, then leaves the sending to SendDatagram, which
 * takes any text. On the way back RecvPacket yields text and an owned descriptor, and
 * ParseFromWindow accepts the text only when its members suit its type. No state is kept between
 * calls.
 */
#include "uilink/internal/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace yvo::uilink {

Result<> SendPacket(int link, const Json& msg, int fd) {
  std::string text = Encode(msg);
  if (text.size() > kMaxPacket) return Fail("message too long for the window link");
  return SendDatagram(link, text, fd);
}

Result<> SendDatagram(int link, std::string_view data, int fd) {
  iovec iov{.iov_base = const_cast<char*>(data.data()), .iov_len = data.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // A negative fd sends no control data at all. The descriptor stays the caller's; the receiver
  // gets a duplicate.
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  ssize_t n;
  do {
    // A full socket buffer fails at once instead of blocking the caller, and a peer that has gone
    // gives an error, not a SIGPIPE.
    n = ::sendmsg(link, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(std::string("window link: ") + std::strerror(errno));
  return Ok();
}

namespace {

// Every descriptor that came along, owned; the first is kept.
Fd takeDescriptors(msghdr& m) {
  Fd first;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too: with 12 bytes of data after it, this gives three descriptors
    // of 4 bytes.
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (!first.Valid()) {
        first.Reset(fd);
      } else {
        // Closes at the end of this block; left unowned, it would stay open in the process.
        Fd extra(fd);
      }
    }
  }
  return first;
}

}  // namespace

std::optional<Packet> RecvPacket(int link) {
  // The spare byte lets a packet one over the limit show by its length; longer ones set MSG_TRUNC.
  std::string buf(kMaxPacket + 1, '\0');
  iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(link, &m, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // Descriptors are claimed before the packet is judged, so those of a dropped packet are closed
  // with p.
  Packet p{.fd = takeDescriptors(m)};
  // Empty, not nullopt: callers take nullopt as the end of the link.
  if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size_t(n) > kMaxPacket) return Packet{};
  buf.resize(size_t(n));
  p.data = std::move(buf);
  return p;
}

namespace {

constexpr size_t kMaxPerms = 16;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxPermName = 32;

std::optional<std::vector<std::string>> permList(const Json& obj) {
  auto it = obj.find("perms");
  // No list counts as an empty one, but a single bad entry refuses the whole message.
  if (it == obj.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array() || it->size() > kMaxPerms) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& p : *it) {
    if (!p.is_string() || p.get_ref<const std::string&>().size() > kMaxPermName) return std::nullopt;
    out.push_back(p.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<FromWindow> ParseFromWindow(std::string_view data) {
  std::optional<Json> obj = ParseObject(data);
  if (!obj) return std::nullopt;
  bool bad = false;
  const std::optional<std::string> t = StringMember(*obj, "t", &bad);
  const std::optional<int64_t> id = IntMember(*obj, "id", &bad);
  const std::optional<bool> yes = BoolMember(*obj, "yes", &bad);
  const std::optional<std::string> text = StringMember(*obj, "text", &bad);
  const std::optional<std::string> path = StringMember(*obj, "path", &bad);
  // All five reads share one flag, so a member marked bad refuses the message even if its type has
  // no use for it.
  if (bad || !t) return std::nullopt;
  FromWindow m;
  m.yes = yes.value_or(false);
  if (*t == "hello") {
    m.kind = FromWindow::Kind::Hello;
  } else if (*t == "answer" || *t == "consent") {
    if (!id || *id <= 0 || !yes) return std::nullopt;
    m.kind = *t == "answer" ? FromWindow::Kind::Answer : FromWindow::Kind::Consent;
    m.id = *id;
    if (m.kind == FromWindow::Kind::Consent) {
      std::optional<std::vector<std::string>> perms = permList(*obj);
      if (!perms) return std::nullopt;
      m.perms = std::move(*perms);
    }
  } else if (*t == "chat") {
    if (!text || text->empty() || text->size() > kMaxChat) return std::nullopt;
    m.kind = FromWindow::Kind::Chat;
    m.text = *text;
  } else if (*t == "pause" || *t == "question") {
    if (!yes) return std::nullopt;
    m.kind = *t == "pause" ? FromWindow::Kind::Pause : FromWindow::Kind::Question;
  } else if (*t == "file") {
    // JSON can carry a NUL inside a string, and system calls would cut the path short there.
    if (!path || !path->starts_with('/') || path->size() > kMaxPath || path->find('\0') != std::string::npos)
      return std::nullopt;
    m.kind = FromWindow::Kind::File;
    m.text = *path;
  } else if (*t == "end") {
    m.kind = FromWindow::Kind::End;
  } else {
    return std::nullopt;
  }
  return m;
}

}  // namespace yvo::uilink
