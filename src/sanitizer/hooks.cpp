// Sanitizer settings of the programs that run GStreamer or the GTK window
// (linked into them only; read by the sanitizers at start and exit).

// GLib and GStreamer are built without frame pointers: unwind properly, or
// allocation stacks stop inside them and no suppression can match.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// Quiet about what it suppressed: tests read the programs' last lines.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char* __lsan_default_suppressions() {
  // GLib's library constructor keeps one block for the life of the process,
  // and its quark table never frees the block it outgrew (readers on other
  // threads may still look at it): more plugins registered (PipeWire's)
  // outgrow it at start.
  // OpenSSL keeps per-thread state (error queue, random generator) for the
  // DTLS elements' pooled threads, which are still parked at exit.
  // Fontconfig's caches, the accessibility bus and its bridge, and
  // JavaScriptCore's heap live until exit in the window.
  return "leak:_dl_init\n"
         "leak:g_quark_from_static_string\n"
         "leak:g_quark_from_string\n"
         "leak:libgstdtls.so\n"
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

// The libraries' own threads, seen through uninstrumented code: see the file.
extern "C" const char* __tsan_default_options() { return "suppressions=" YVO_TSAN_SUPP; }
