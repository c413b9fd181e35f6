/*
 * Reads an open descriptor's stat through stat32_from, so oversized files fail with EOVERFLOW.
 */
#include "platform/stat32.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace lf {

namespace platform {

int fstat32(int fd, Stat32* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  return stat32_from(st, out);
}

}  // namespace platform
}  // namespace lf
