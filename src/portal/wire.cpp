#include "portal/internal/wire.h"

#include <algorithm>
#include <string_view>

namespace yvo::portal {

Plan PlanFor(Needs needs, const Offered& offered, const std::string& token) {
  Plan p;
  const bool clipboard = needs.clipboard && offered.clipboard > 0;
  p.remote = (needs.control || clipboard) && offered.remote > 0;
  p.screen = needs.screen || !p.remote;
  p.devices = p.remote && needs.control;
  p.clipboard = p.remote && clipboard;
  p.cursorMode = (offered.cursorModes & kCursorEmbedded) || offered.cursorModes == 0 ? kCursorEmbedded
                                                                                       : kCursorHidden;
  p.persistSources = !p.remote && offered.cast >= 4;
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
  gboolean clipboard = FALSE;
  if (g_variant_lookup(results, "clipboard_enabled", "b", &clipboard)) s.clipboard = clipboard;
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

std::vector<std::string> MimeTypes(GVariant* options) {
  std::vector<std::string> types;
  GVariant* value = g_variant_lookup_value(options, "mime_types", nullptr);
  if (value == nullptr) return types;
  GVariant* list = g_variant_is_of_type(value, G_VARIANT_TYPE("(as)")) ? g_variant_get_child_value(value, 0)
                                                                        : g_variant_ref(value);
  if (g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) {
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* t = nullptr;
    while (g_variant_iter_next(&it, "&s", &t)) types.emplace_back(t);
  }
  g_variant_unref(list);
  g_variant_unref(value);
  return types;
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

// Seen on the real questions. GNOME reworded them between 43 and 48 (title
// case, the screen cast's title); the clipboard came to its portal in that
// time too, so the Clipboard interface tells the two apart.
Question QuestionFor(const std::string& desktop, const Offered& offered, const Plan& plan) {
  const auto named = [&](std::string_view name) {
    for (size_t at = 0; at <= desktop.size();) {
      const size_t end = std::min(desktop.find(':', at), desktop.size());
      if (std::string_view(desktop).substr(at, end - at) == name) return true;
      at = end + 1;
    }
    return false;
  };
  Question q{.share = "Share"};
  if (named("GNOME")) {
    const bool newer = offered.clipboard > 0;
    if (plan.remote)
      q.title = newer ? "Remote Desktop" : "Remote desktop";
    else
      q.title = newer ? "Share Screen" : "Screen Share";
    if (plan.devices) q.interaction = newer ? "Allow Remote Interaction" : "Allow remote interaction";
    if (plan.clipboard) q.clipboard = "Allow Clipboard Access";
  } else if (named("KDE") && plan.remote) {
    // One question for everything asked, with no switches in it.
    q.title = "Remote control requested";
  }
  return q;
}

}  // namespace yvo::portal
