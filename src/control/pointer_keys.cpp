#include "control/internal/pointer_keys.h"

#include "input/keys.h"

namespace yvo::control {

namespace {

constexpr size_t kMaxPtr = 256;

const char* const kCtrlAltDelNotice =
    "Ctrl+Alt+Del can't be sent from here. Use Tools to end a program, or ask the customer to press it.";

}  // namespace

bool PointerKeys::IsInput(const std::string& t) { return oneOf(t, {"btn", "key", "type", "combo", "wheel", "release"}); }

void PointerKeys::Input(const ctlMsg& m) {
  if (blocked()) return;
  if (!env_.has("control") || !env_.deps.Input) return env_.drop("control");
  press(m);
}

void PointerKeys::press(const ctlMsg& m) {
  input::Injector& in = *env_.deps.Input;
  if (m.T == "btn") {
    if (m.X >= 0 && m.Y >= 0 && !(m.X == 0 && m.Y == 0)) move(m.X, m.Y);
    (void)in.Button(static_cast<int>(m.B), m.Down);
  } else if (m.T == "key") {
    if (input::ValidCode(m.Code)) (void)in.Key(m.Code, m.Down);
  } else if (m.T == "type") {
    (void)in.Text(m.Text);
  } else if (m.T == "combo") {
    if (m.Name == "ctrl_alt_del") return env_.port.Notice(kCtrlAltDelNotice);
    (void)input::PressCombo(in, m.Name);
  } else if (m.T == "wheel") {
    (void)in.Wheel(static_cast<int>(m.DX), static_cast<int>(m.DY));
  } else if (m.T == "release") {
    in.ReleaseAll();
  }
}

void PointerKeys::ReleaseAll() {
  if (env_.deps.Input) env_.deps.Input->ReleaseAll();
}

bool PointerKeys::blocked() {
  const Deps& d = env_.deps;
  bool want = (d.Asking && d.Asking()) || env_.paused();
  if (!want) {
    blocked_.store(false);
    return false;
  }
  if (!blocked_.exchange(true)) ReleaseAll();
  return true;
}

void PointerKeys::Pointer(const Bytes& data) {
  std::optional<ctlMsg> m;
  if (data.size() <= kMaxPtr) m = decodeCtl({reinterpret_cast<const char*>(data.data()), data.size()});
  if (!m) return env_.drop("bad pointer message");
  const Deps& d = env_.deps;
  if (m->T == "laser") {
    if (!env_.has("control") || !d.Laser) return env_.drop("control");
    return d.Laser->Point(clamp01(m->X), clamp01(m->Y));
  }
  if (!env_.has("control") || !d.Input) return env_.drop("control");
  if (blocked()) return;
  move(m->X, m->Y);
}

void PointerKeys::move(double x, double y) {
  input::Rect r;
  if (env_.deps.Screen) {
    capture::Monitor cur = env_.deps.Screen->Current();
    r = {cur.X, cur.Y, cur.W, cur.H};
  }
  if (r.W != 0 && r.H != 0) (void)env_.deps.Input->Move(r, x, y);
}

void PointerKeys::Mark(const ctlMsg& m) {
  const Deps& d = env_.deps;
  if (!env_.has("control") || !d.Laser || env_.paused()) return env_.drop("control");
  if (m.T == "mark.clear") return d.Laser->Clear();
  if (m.Pts.size() < 2 || m.Pts.size() > 2000) return env_.drop("bad mark");
  std::vector<std::pair<double, double>> pts;
  pts.reserve(m.Pts.size());
  for (auto [x, y] : m.Pts) pts.emplace_back(clamp01(x), clamp01(y));
  d.Laser->Mark(pts);
}

}  // namespace yvo::control
