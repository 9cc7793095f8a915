// The set-up screen: what the desktop must allow before a session goes live.
#include <functional>

#include "appui/app.h"

namespace yvo::appui {
namespace {

struct readyStep {
  std::string id;
  std::function<bool()> granted;
};

// The closures keep a reference to `d`, so it must outlive the steps. The order matters: screen
// comes first, so it is prompted for first when both are missing.
std::vector<readyStep> stepsFor(const session::Readiness& r, permissions::Desktop& d) {
  std::vector<readyStep> steps;
  if (r.Screen) steps.push_back({"screen", [&d] { return d.ScreenGranted(); }});
  if (r.Control) steps.push_back({"control", [&d] { return d.ControlGranted(); }});
  return steps;
}

std::vector<bool> check(const std::vector<readyStep>& steps) {
  std::vector<bool> now;
  for (const readyStep& s : steps) now.push_back(s.granted());
  return now;
}

// True for an empty list, so when nothing is required EnsureReady returns at once and shows no
// set-up screen.
bool all(const std::vector<bool>& v) {
  for (bool b : v)
    if (!b) return false;
  return true;
}

}  // namespace

Result<> App::EnsureReady(const Context& ctx, const session::Readiness& r) {
  desktop_->Begin({.control = r.Control, .clipboard = r.Clipboard});
  const std::vector<readyStep> steps = stepsFor(r, *desktop_);
  std::vector<bool> granted = check(steps);
  if (all(granted)) return Ok();

  Json list = Json::array();
  for (size_t i = 0; i < steps.size(); ++i) list.push_back({{"id", steps[i].id}, {"done", bool(granted[i])}});
  // The system's own question asks for both at once; the page says which
  // choice to make in it.
  Json setup = {{"t", "setup"}, {"steps", list}, {"question", desktop_->AsksInQuestion()}};
  if (desktop_->AsksInQuestion()) {
    const permissions::Instructions say = permissions::InstructionsFor(desktop_->Question());
    setup["say"] = {{"screen", say.screen}, {"control", say.control}};
  }
  send(setup);

  // Only the first missing permission prompts by itself; the page's buttons
  // prompt for the others.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (granted[i]) continue;
    if (steps[i].id == "screen")
      desktop_->RequestScreen();
    else
      desktop_->RequestControl();
    break;
  }

  const Clock::time_point start = Clock::now();
  Timer limit(times_.limit);
  for (;;) {
    Timer tick(times_.poll);
    switch (Select(On(tick.Fired()), On(limit.Fired()), On(done_), On(ctx.Done()))) {
      case 1:
        return Fail(ErrDeadlineExceeded);
      case 2:
        return Fail(ErrCanceled);
      case 3:
        return Fail(*ctx.Err());
    }
    granted = check(steps);
    const bool slow = Clock::now() - start > times_.slow;
    const std::string refusal = desktop_->Refusal();
    for (size_t i = 0; i < steps.size(); ++i) {
      Json step = {{"t", "setup-step"},
                   {"id", steps[i].id},
                   {"done", bool(granted[i])},
                   {"slow", slow && !granted[i]}};
      if (!refusal.empty() && !granted[i]) step["refused"] = refusal;
      send(step);
    }
    if (all(granted)) {
      send({{"t", "setup-done"}});
      return Ok();
    }
  }
}

}  // namespace yvo::appui
