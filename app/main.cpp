#include <malloc.h>

#include <iostream>

#include "app/startup.h"
#ifdef YVOLINK_GUI
#include "app/window.h"
#endif

int main(int argc, char** argv) {
  // Every console reconnect builds a new encoder and transport. With
  // glibc's sliding threshold their large buffers come from per-thread
  // arenas and stay there once freed, so each reconnect grew the agent by
  // some 30 MiB; a fixed threshold gives them mappings of their own,
  // returned when freed. Set before the first thread starts.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The smaller allocations still grew the agent by 5-25 MiB an hour in a
  // long session with transfers: each new thread may open an arena of its
  // own (up to eight per core) and every arena keeps the free pages its
  // threads leave. Two arenas share that free space; the hot small
  // allocations take glibc's per-thread cache without the arena lock.
  mallopt(M_ARENA_MAX, 2);
#ifdef YVOLINK_GUI
  yvo::app::installWindow();
#endif
  return yvo::app::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
