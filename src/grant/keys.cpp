/*
 * Builds the set of trusted public keys from text fixed at build time: TrustedKeys passes the
 * macro to ParseKeys, which drops an entry that fails a check and goes on with the next.
 */
#include "grant/grant.h"
#include "base/utf8.h"
#include "grant/internal/text.h"

#ifndef YVOLINK_TRUSTED_KEYS
#define YVOLINK_TRUSTED_KEYS ""
#endif

namespace yvo::grant {

Keys ParseKeys(std::string_view list) {
  Keys keys;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = TrimSpace(list.substr(start, comma - start));
    // After the last entry comma equals list.size(), so start moves past the end and the loop
    // stops.
    start = comma + 1;

    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view kid = entry.substr(0, colon), encoded = entry.substr(colon + 1);
    // 32 key bytes are 256 bits, which need 43 characters of 6 bits without padding.
    if (!internal::IsKid(kid) || encoded.size() != 43 || !internal::IsIdText(encoded, 43, 43)) continue;
    // A development key id that must never be trusted by a built program.
    if (kid == "test-1") continue;
    std::optional<Bytes> key = DecodeBase64Url(encoded);
    if (!key || key->size() != 32) continue;
    keys[std::string(kid)] = std::move(*key);
  }
  return keys;
}

const Keys& TrustedKeys() {
  static const Keys keys = ParseKeys(YVOLINK_TRUSTED_KEYS);
  return keys;
}

}  // namespace yvo::grant
