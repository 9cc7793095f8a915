/*
 * Words the error for an oversized message, giving its size and the limit.
 */
#include "transport/transport.h"

namespace yvo::transport {

Error MessageTooLarge(size_t size) {
  return Error("a message of " + std::to_string(size) + " bytes is over a channel's limit of " +
               std::to_string(kMaxMessage));
}

}  // namespace yvo::transport
