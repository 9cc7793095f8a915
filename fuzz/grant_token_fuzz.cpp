// Grant tokens: any text, and any payload signed by a trusted key.
#include <string_view>

#include "grant/grant.h"
#include "testing/grant_mint.h"

using namespace yvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = testing::SigningKey::Generate("fuzz-1");
  static const grant::Keys keys = {{key.Kid, key.Public}};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  grant::Options opts{.TrustedKeys = &keys, .Audience = "agent", .Now = 1700000000, .OwnKey = Bytes(32, 1)};
  (void)grant::Verify(input, opts);
  // Signed, so that the claim checks see the input too.
  (void)grant::Verify(testing::MintRaw(key, input), opts);
  return 0;
}
