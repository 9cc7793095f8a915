#include "portal/internal/wire.h"

#include <gtest/gtest.h>

namespace yvo::portal {
namespace {

// The owner's types in either shape portals send, and nothing from a
// malformed one.
TEST(MimeTypes, ReadsBothShapes) {
  struct Case {
    std::string options;  // GVariant text of the a{sv}
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"{'mime_types': <['text/plain', 'UTF8_STRING']>}", {"text/plain", "UTF8_STRING"}},
      {"{'mime_types': <(['text/plain;charset=utf-8'],)>, 'session_is_owner': <false>}",
       {"text/plain;charset=utf-8"}},
      {"@a{sv} {}", {}},
      {"{'mime_types': <'text/plain'>}", {}},
      {"{'mime_types': <(['a'], ['b'])>}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    GVariant* opts = g_variant_parse(G_VARIANT_TYPE_VARDICT, c.options.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(MimeTypes(opts), c.types);
    g_variant_unref(opts);
  }
}

}  // namespace
}  // namespace yvo::portal
