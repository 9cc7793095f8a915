// What the customer's window sends the administrator copy, which runs as
// root: one datagram through a real socket pair, read and parsed as the
// copy reads it.
#include <sys/socket.h>

#include <string>

#include "uilink/internal/wire.h"

namespace {

struct socketLink {
  int window = -1, root = -1;
  socketLink() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      window = fds[0];
      root = fds[1];
    }
  }
};

const socketLink& theLink() {
  static const socketLink* l = new socketLink;  // lives for the whole run
  return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > yvo::uilink::kMaxPacket + 16) return 0;  // empty: the window went
  const socketLink& l = theLink();
  if (::send(l.window, data, size, MSG_NOSIGNAL) != ssize_t(size)) return 0;
  std::optional<yvo::uilink::Packet> p = yvo::uilink::RecvPacket(l.root);
  if (!p) __builtin_trap();  // a datagram that was sent must arrive
  if (std::optional<yvo::uilink::FromWindow> m = yvo::uilink::ParseFromWindow(p->data)) {
    if (m->kind == yvo::uilink::FromWindow::Kind::Chat && m->text.size() > yvo::uilink::kMaxChat)
      __builtin_trap();
  }
  return 0;
}
