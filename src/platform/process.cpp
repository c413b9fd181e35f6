#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace lf::platform {

int32_t current_pid() { return static_cast<int32_t>(getpid()); }

bool process_alive(int32_t pid) {
  if (pid <= 0) {
    return false;
  }
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint32_t time32() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace lf::platform
