#include <atomic>

#include "permissions/readiness.h"
#include "portal/portal.h"

namespace yvo::permissions {
namespace {

class portalDesktop final : public Desktop {
 public:
  explicit portalDesktop(std::shared_ptr<portal::Sharing> s) : sharing_(std::move(s)) {}

  bool ScreenGranted() override { return sharing_->Current() != nullptr; }
  bool ControlGranted() override {
    std::shared_ptr<portal::ScreenCast> s = sharing_->Current();
    return s && s->Controls();
  }
  void RequestScreen() override { sharing_->Ask(control_); }
  void RequestControl() override {
    control_ = true;
    sharing_->Ask(true);
  }
  // The portal has no settings: its question is the only place.
  void OpenScreenSettings() override {}
  void OpenControlSettings() override {}

  void Begin(bool control) override {
    control_ = control;
    sharing_->End();
  }
  bool AsksInQuestion() override { return true; }
  std::string Refusal() override { return sharing_->Refusal(); }

 private:
  const std::shared_ptr<portal::Sharing> sharing_;
  std::atomic<bool> control_{false};
};

}  // namespace

std::shared_ptr<Desktop> PortalDesktop(std::shared_ptr<portal::Sharing> sharing) {
  return std::make_shared<portalDesktop>(std::move(sharing));
}

}  // namespace yvo::permissions
