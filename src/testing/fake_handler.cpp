/*
 * Records what a session asks of its control handler as text lines and lets a test wait for the
 * handlers to be made. FakeHandlers::Factory gives the session a maker; each handler it makes goes
 * to the session, while only a raw pointer to the newest is kept for WaitFor. Records change under
 * mu_, and changes_ is bumped once it is released.
 */
#include "testing/fake_handler.h"

#include "base/mutex.h"

namespace yvo::testing {

void FakeHandler::record(const std::string& call) {
  {
    MutexLock lock(mu_);
    calls_.push_back(call);
  }
  changes_.Bump();
}

void FakeHandler::Handle(const std::string& label, const Bytes& data, bool) {
  record("handle " + label + " " + std::string(data.begin(), data.end()));
}

void FakeHandler::CustomerChat(const std::string& text) { record("chat " + text); }
void FakeHandler::ReleaseInput() { record("release"); }
void FakeHandler::TransportStopped() { record("transport stopped"); }
void FakeHandler::PermsChanged() { record("perms changed"); }
void FakeHandler::OfferFile(const std::string& path, std::shared_ptr<Fd> opened) {
  record("offer " + path + (opened ? " (open)" : ""));
}

void FakeHandler::Close() {
  if (log_) log_->Add("handler closed");
  record("close");
}

std::vector<std::string> FakeHandler::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

control::Factory FakeHandlers::Factory() {
  return [this](control::Deps deps) -> std::unique_ptr<control::Handler> {
    auto h = std::make_unique<FakeHandler>(std::move(deps), log_);
    {
      MutexLock lock(mu_);
      last_ = h.get();
      made_++;
    }
    // Bumped after the count is stored, so a woken WaitFor finds the new handler.
    changes_.Bump();
    return h;
  };
}

size_t FakeHandlers::Count() const {
  MutexLock lock(mu_);
  return made_;
}

FakeHandler* FakeHandlers::WaitFor(size_t n) const {
  // Count takes mu_ itself, so the wait runs before the lock below.
  if (!changes_.WaitUntil([&] { return Count() >= n; })) return nullptr;
  MutexLock lock(mu_);
  return last_;
}

}  // namespace yvo::testing
