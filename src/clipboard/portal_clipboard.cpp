/*
 * Reads, writes and counts changes of the clipboard through whichever portal session shares it at
 * the time of the call. Each operation fetches that session anew and holds it until done. Without
 * one, reading gives empty text, writing fails and the count stands still. The mutex guards only
 * the counting, so a slow clipboard owner does not block Seq.
 */
#include "clipboard/portal_clipboard.h"

#include <chrono>

#include "base/mutex.h"

namespace yvo::clipboard {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxText = 1 << 20;
constexpr auto kOwnerLimit = 5s;  // a clipboard owner that does not answer

}  // namespace

struct PortalClipboard::Impl {
  const std::shared_ptr<portal::Sharing> sharing;
  Mutex mu;
  std::weak_ptr<portal::ScreenCast> counted YVO_GUARDED_BY(mu);  // the session seq follows
  uint32_t base YVO_GUARDED_BY(mu) = 0;  // seq minus that session's changes
  uint32_t seq YVO_GUARDED_BY(mu) = 0;

  // The session that shares the clipboard now, if any.
  std::shared_ptr<portal::ScreenCast> session() const {
    std::shared_ptr<portal::ScreenCast> s = sharing->Current();
    return s && s->SharesClipboard() ? s : nullptr;
  }
};

PortalClipboard::PortalClipboard(std::shared_ptr<portal::Sharing> sharing)
    : impl_(new Impl{.sharing = std::move(sharing)}) {}
PortalClipboard::~PortalClipboard() = default;

Result<std::string> PortalClipboard::Get() {
  std::shared_ptr<portal::ScreenCast> s = impl_->session();
  if (!s) return std::string();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kOwnerLimit);
  return s->ReadClipboard(ctx, kMaxText);
}

uint32_t PortalClipboard::Seq() {
  std::shared_ptr<portal::ScreenCast> s = impl_->session();
  const uint32_t changes = s ? s->ClipboardChanges() : 0;
  MutexLock lock(impl_->mu);
  if (impl_->counted.lock() != s) {
    impl_->counted = s;
    // Chosen so that the count does not jump: at seq 5, a new session already reporting 2 changes
    // gets base 3, and its third change gives 6. A base below zero wraps, and the addition wraps
    // it back.
    impl_->base = impl_->seq - changes;
  }
  if (s) impl_->seq = impl_->base + changes;
  return impl_->seq;
}

Result<> PortalClipboard::Set(const std::string& text) {
  std::shared_ptr<portal::ScreenCast> s = impl_->session();
  if (!s) return Fail("the desktop shares no clipboard with this session");
  auto [ctx, cancel] = WithTimeout(Context::Background(), kOwnerLimit);
  return s->WriteClipboard(ctx, text);
}

}  // namespace yvo::clipboard
