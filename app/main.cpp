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
  // The smaller buffers went on growing the agent during a steady stream:
  // encoded frames and packets of every size, made on one thread and freed
  // on another, fragment a per-thread arena each, and every arena keeps its
  // own free pages. Two arenas share that free space instead; the hot
  // small allocations take glibc's per-thread cache without the arena lock.
  mallopt(M_ARENA_MAX, 2);
#ifdef YVOLINK_GUI
  yvo::app::installWindow();
#endif
  return yvo::app::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
