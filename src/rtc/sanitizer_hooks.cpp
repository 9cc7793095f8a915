// Sanitizer settings of the programs that run GStreamer (linked into them
// only; read by the sanitizers at start and exit).

// GLib and GStreamer are built without frame pointers: unwind properly, or
// allocation stacks stop inside them and no suppression can match.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  // GLib's library constructor keeps one block for the life of the process.
  return "leak:_dl_init\n";
}

// The libraries' own threads, seen through uninstrumented code: see the file.
extern "C" const char* __tsan_default_options() { return "suppressions=" YVO_RTC_TSAN_SUPP; }
