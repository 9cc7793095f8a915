// The control package's handler behind the live session's seam.
#include "session/handler.h"

namespace yvo::session {
namespace {

class controlHandler final : public ControlHandler {
 public:
  explicit controlHandler(control::Deps d) : h_(control::Handler::New(std::move(d))) {}
  void Handle(const std::string& label, const Bytes& data, bool text) override { h_->Handle(label, data, text); }
  void CustomerChat(const std::string& text) override { h_->CustomerChat(text); }
  void ReleaseInput() override { h_->ReleaseInput(); }
  void TransportStopped() override { h_->TransportStopped(); }
  void PermsChanged() override { h_->PermsChanged(); }
  void OfferFile(const std::string& path) override { h_->OfferFile(path); }
  void Close() override { h_->Close(); }

 private:
  // Destroyed with the adapter, which doesn't call Close itself; that is left to its owner.
  std::unique_ptr<control::Handler> h_;
};

}  // namespace

// Takes deps by value and moves it through to control::Handler::New.
std::unique_ptr<ControlHandler> NewControlHandler(control::Deps deps) {
  return std::make_unique<controlHandler>(std::move(deps));
}

}  // namespace yvo::session
