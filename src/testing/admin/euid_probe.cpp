// A "GTK module" that records who loads it: one line "euid=N pid=P" in the
// log named at build time, appended as it is loaded.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void record() {
  const std::string line =
      "euid=" + std::to_string(::geteuid()) + " pid=" + std::to_string(::getpid()) + "\n";
  const int fd = ::open(YVO_PROBE_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

extern "C" void gtk_module_init(int*, char***) {}
