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

ProcessStart read_process_start(int32_t pid) {
  if (pid <= 0) {
    return {StartTimeRead::gone, 0};
  }
  // No record: the process is gone, unless it exists and its record is
  // only out of reach.
  const auto unreadable = [pid] {
    return ProcessStart{process_alive(pid) ? StartTimeRead::unknown : StartTimeRead::gone, 0};
  };
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  // Plain read(2): also used where stdio's locks are best avoided.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return unreadable();
  }
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    return unreadable();
  }
  text[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // the fields are counted from the last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') {
    return {StartTimeRead::unknown, 0};
  }
  p += 2;
  const char state = *p;
  if (state == 'Z' || state == 'X' || state == 'x') {
    return {StartTimeRead::gone, 0};
  }
  // The state is field 3; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) {
      return {StartTimeRead::unknown, 0};
    }
    ++p;
  }
  return {StartTimeRead::read, std::strtoull(p, nullptr, 10)};
}

uint64_t process_start_time(int32_t pid) {
  const ProcessStart start = read_process_start(pid);
  return start.status == StartTimeRead::read ? start.start_time : 0;
}

uint32_t time32() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace lf::platform
