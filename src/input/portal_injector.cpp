#include "input/portal_injector.h"

#include <linux/input-event-codes.h>

#include <cmath>
#include <mutex>

#include "base/mutex.h"
#include "base/utf8.h"
#include "input/internal/held.h"
#include "input/internal/linux_keys.h"
#include "input/keys.h"

namespace yvo::input {
namespace {

// The console's buttons 0, 1, 2: left, middle, right.
constexpr int kButtons[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};

}  // namespace

struct PortalInjector::Impl {
  const std::shared_ptr<portal::Sharing> sharing;
  Mutex mu;
  Held held YVO_GUARDED_BY(mu);  // the wheel's remainder; the session tracks what is down

  // The session that lets us type, or why not.
  Result<std::shared_ptr<portal::ScreenCast>> session() {
    std::shared_ptr<portal::ScreenCast> s = sharing->Current();
    if (!s || !s->Controls()) return Fail(ErrNoRemoteInput);
    return s;
  }
};

PortalInjector::PortalInjector(std::shared_ptr<portal::Sharing> sharing)
    : impl_(new Impl{.sharing = std::move(sharing)}) {}
PortalInjector::~PortalInjector() { ReleaseAll(); }

Result<> PortalInjector::Move(const Rect& r, double xFrac, double yFrac) {
  auto s = impl_->session();
  if (!s) return Fail(s.error());
  for (const portal::Stream& st : (*s)->Streams()) {
    if (st.X != r.X || st.Y != r.Y) continue;
    (*s)->PointerTo(st.Node, Clamp01(xFrac) * (r.W - 1), Clamp01(yFrac) * (r.H - 1));
    return Ok();
  }
  return Fail("that monitor isn't shared");
}

Result<> PortalInjector::Button(int button, bool down) {
  if (button < 0 || button > 2) return Ok();
  auto s = impl_->session();
  if (!s) return Fail(s.error());
  (*s)->PointerButton(kButtons[button], down);
  return Ok();
}

Result<> PortalInjector::Wheel(int dx, int dy) {
  auto s = impl_->session();
  if (!s) return Fail(s.error());
  MutexLock lock(impl_->mu);
  const WheelClicks c = impl_->held.Wheel(dx, dy);
  // The portal's steps are positive down and right.
  (*s)->Scroll(-c.up, -c.left);
  return Ok();
}

Result<> PortalInjector::Key(const std::string& name, bool down) {
  auto it = linuxKeys.find(name);
  if (it == linuxKeys.end()) return Fail("unknown key");
  auto s = impl_->session();
  if (!s) return Fail(s.error());
  (*s)->Key(it->second, down);
  return Ok();
}

Result<> PortalInjector::Text(const std::string& text) {
  const std::string clean = CleanText(text);
  auto s = impl_->session();
  if (!s) return Fail(s.error());
  for (size_t i = 0; i < clean.size();) {
    const int32_t cp = NextCodePoint(clean, i);
    if (cp == '\n') {
      (*s)->Key(KEY_ENTER, true);
      (*s)->Key(KEY_ENTER, false);
      continue;
    }
    const uint32_t sym = uint32_t(cp == '\t' ? 0xff09 : KeysymFor(cp));
    (*s)->Keysym(sym, true);
    (*s)->Keysym(sym, false);
  }
  return Ok();
}

void PortalInjector::ReleaseAll() {
  if (std::shared_ptr<portal::ScreenCast> s = impl_->sharing->Current(); s) s->ReleaseAll();
}

}  // namespace yvo::input
