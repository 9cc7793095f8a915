#include "session/internal/broker.h"

namespace yvo::session {

Result<> brokerLink::send(const Json& v) {
  std::string text = Encode(v);
  MutexLock lock(wmu_);
  return ws_->WriteText(text);
}

void brokerLink::audit(const std::string& event, const Json& detail) {
  (void)send(auditMsg(event, detail));
}

int64_t brokerLink::localNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

// With no error queued, the caller gets the generic one.
Error readerError(Chan<Error>& readErr) {
  auto err = readErr.TryRecv();
  return err ? *err : Error("connection closed");
}

}  // namespace yvo::session
