#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lf::platform {

int32_t current_pid() { return static_cast<int32_t>(getpid()); }

bool process_alive(int32_t pid) {
  if (pid <= 0) {
    return false;
  }
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint64_t process_start_time(int32_t pid) {
  if (pid <= 0) {
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  // Plain read(2): also used where stdio's locks are best avoided.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return 0;
  }
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    return 0;
  }
  text[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // the fields are counted from the last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') {
    return 0;
  }
  p += 2;
  const char state = *p;
  if (state == 'Z' || state == 'X' || state == 'x') {
    return 0;
  }
  // The state is field 3; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) {
      return 0;
    }
    ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

uint32_t time32() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace lf::platform
