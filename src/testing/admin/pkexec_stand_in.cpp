// pkexec's part for the administrator copy's tests, installed set-user-ID
// root by the test: the program named runs as root with a clean
// environment and PKEXEC_UID, keeping standard input, output and error.
// YVO_STAND_IN_LOG (read before the environment goes) takes the copy's
// output; YVO_STAND_IN_PID gets its process id.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

void note(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  const uid_t caller = ::getuid();
  if (const char* log = ::getenv("YVO_STAND_IN_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
  }
  if (const char* pid = ::getenv("YVO_STAND_IN_PID")) note(pid, std::to_string(::getpid()) + "\n");
  if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return 127;
  ::clearenv();
  ::setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::execv(argv[1], argv + 1);
  return 127;
}
