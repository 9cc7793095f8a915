#include "portal/internal/wire.h"

namespace yvo::portal {

Plan PlanFor(bool control, uint32_t remoteVersion, uint32_t castVersion, uint32_t cursorModes,
             const std::string& token) {
  Plan p;
  p.remote = control && remoteVersion > 0;
  p.cursorMode = (cursorModes & kCursorEmbedded) || cursorModes == 0 ? kCursorEmbedded : kCursorHidden;
  p.persistSources = !p.remote && castVersion >= 4;
  if (p.persistSources) p.token = token;
  return p;
}

namespace {

bool pair(GVariant* props, const char* key, int* a, int* b) {
  return g_variant_lookup(props, key, "(ii)", a, b);
}

}  // namespace

Started ParseStarted(GVariant* results) {
  Started s;
  guint32 devices = 0;
  if (g_variant_lookup(results, "devices", "u", &devices))
    s.controls = (devices & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
  const gchar* token = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &token)) s.token = token;
  GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr) return s;
  GVariantIter it;
  g_variant_iter_init(&it, streams);
  guint32 node = 0;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
    Stream st{.Node = node};
    pair(props, "position", &st.X, &st.Y);
    // A stream without a size can't be mapped to the screen: the source
    // learns it from the frames, the injector can't aim without it.
    pair(props, "size", &st.W, &st.H);
    s.streams.push_back(st);
    g_variant_unref(props);
  }
  g_variant_unref(streams);
  return s;
}

std::string RequestSender(const std::string& uniqueName) {
  std::string s = uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName;
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

GVariant* Dict(const Entries& entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&b, "{sv}", key.c_str(), value);
  return g_variant_builder_end(&b);
}

}  // namespace yvo::portal
