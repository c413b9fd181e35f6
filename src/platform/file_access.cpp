#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lf {

ReadAccess read_access_from_stat(const Stat32& stat, uint32_t euid) {
  if (stat.mode == 0 || euid == 0 || stat.uid != euid) {
    return ReadAccess::ask_kernel;
  }
  return (stat.mode & S_IRUSR) != 0 ? ReadAccess::allowed : ReadAccess::denied;
}

namespace platform {
namespace {

uint32_t cached_euid = 0;
bool identity_known = false;

}  // namespace

void refresh_identity() {
  cached_euid = static_cast<uint32_t>(geteuid());
  identity_known = true;
}

uint32_t effective_uid() {
  if (!identity_known) {
    refresh_identity();
  }
  return cached_euid;
}

bool may_read(const char* path, const Stat32* stat) {
  if (stat != nullptr) {
    switch (read_access_from_stat(*stat, effective_uid())) {
      case ReadAccess::allowed:
        return true;
      case ReadAccess::denied:
        return false;
      case ReadAccess::ask_kernel:
        break;
    }
  }
  return faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
}

}  // namespace platform
}  // namespace lf
