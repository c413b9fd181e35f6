#include "platform/stat32.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace lf {

bool is_regular_file(const Stat32& st) { return (st.mode & S_IFMT) == S_IFREG; }

namespace platform {

int stat32(const char* path, Stat32* out) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return -1;
  }
  return stat32_from(st, out);
}

int fstat32(int fd, Stat32* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  return stat32_from(st, out);
}

int stat32_from(const struct stat& st, Stat32* out) {
  if (st.st_size < 0 || st.st_size > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  out->mode = static_cast<uint32_t>(st.st_mode);
  out->size = static_cast<int32_t>(st.st_size);
  out->mtime = static_cast<uint32_t>(st.st_mtime);
  out->uid = static_cast<uint32_t>(st.st_uid);
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  out->ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  out->ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  out->mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  out->mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return 0;
}

}  // namespace platform
}  // namespace lf
