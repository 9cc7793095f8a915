/*
 * Answers the permission checks from a shared portal::Sharing and words the portal's question for
 * the customer. Begin stores a session's needs and ends the earlier sharing; a request hands the
 * stored needs to Ask, and the checks then read what Current returns. Only needs_ changes here,
 * under mu_, and every call into sharing_ is made with mu_ released.
 */
#include "base/mutex.h"
#include "permissions/readiness.h"
#include "portal/portal.h"

namespace yvo::permissions {
namespace {

using namespace std::chrono_literals;
constexpr auto kWordsLimit = 2s;  // a portal that does not answer: generic words

class portalDesktop final : public Desktop {
 public:
  portalDesktop(std::shared_ptr<portal::Sharing> s, portal::Options opts)
      : sharing_(std::move(s)), opts_(std::move(opts)) {}

  bool ScreenGranted() override { return sharing_->Current() != nullptr; }
  bool ControlGranted() override {
    // The local pointer keeps the cast alive through Controls, even if another thread ends the
    // sharing in between.
    std::shared_ptr<portal::ScreenCast> s = sharing_->Current();
    return s && s->Controls();
  }
  void RequestScreen() override { sharing_->Ask(needs()); }
  void RequestControl() override {
    portal::Needs n;
    {
      MutexLock lock(mu_);
      // Stays set until the next Begin, so a later RequestScreen asks for control too.
      needs_.control = true;
      n = needs_;
    }
    sharing_->Ask(n);
  }
  // The portal has no settings: its question is the only place.
  void OpenScreenSettings() override {}
  void OpenControlSettings() override {}

  void Begin(const portal::Needs& n) override {
    {
      MutexLock lock(mu_);
      needs_ = n;
    }
    sharing_->End();
  }
  bool AsksInQuestion() override { return true; }
  portal::Question Question() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWordsLimit);
    return portal::Words(ctx, opts_, needs());
  }
  std::string Refusal() override { return sharing_->Refusal(); }

 private:
  portal::Needs needs() {
    MutexLock lock(mu_);
    return needs_;
  }

  const std::shared_ptr<portal::Sharing> sharing_;
  const portal::Options opts_;
  Mutex mu_;
  portal::Needs needs_ YVO_GUARDED_BY(mu_);
};

std::string quoted(const std::string& s) { return "\u201c" + s + "\u201d"; }

}  // namespace

std::shared_ptr<Desktop> PortalDesktop(std::shared_ptr<portal::Sharing> sharing, portal::Options opts) {
  return std::make_shared<portalDesktop>(std::move(sharing), std::move(opts));
}

Instructions InstructionsFor(const portal::Question& q) {
  const std::string share = quoted(q.share.empty() ? "Share" : q.share);
  Instructions out;
  // An empty title or clipboard label drops its part: with neither, and no share label, this ends
  // "share your screen: choose “Share”."
  out.screen = "Your computer now asks whether to share your screen" +
               (q.title.empty() ? "" : " (" + quoted(q.title) + ")") + ": choose " + share +
               (q.clipboard.empty() ? "" : ", with " + quoted(q.clipboard) + " on") + ".";
  // No interaction label means no separate switch to point to, so the sentence names none.
  out.control = q.interaction.empty()
                    ? "The same question lets your technician use your mouse and keyboard."
                    : "In that question, switch on " + quoted(q.interaction) + " before you choose " + share + ".";
  return out;
}

}  // namespace yvo::permissions
