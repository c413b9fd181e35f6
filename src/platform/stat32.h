// The file data the cache reads from stat: mode, size and modification time
// in the 32-bit form that listings and cache-file headers show, and in full
// what tells versions of a file apart (file_stamp.h) and what permission
// checks read.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace lf {

// Field names differ from struct stat's: the C library defines st_mtime as a
// macro.
struct Stat32 {
  uint32_t mode;
  int32_t size;    // a file of 2 GiB or more does not fit: stat32 fails
  uint32_t mtime;  // seconds since the epoch, cut to 32 bits
  // The owner, read by permission checks.
  uint32_t uid = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  int64_t mtime_sec = 0;  // the modification time in full
  int64_t mtime_nsec = 0;
};

// A function that fills a Stat32 for a path: 0, or -1 on failure.
using StatFunction = int (*)(const char* path, Stat32* out);

inline bool is_regular_file(const Stat32& st) { return (st.mode & S_IFMT) == S_IFREG; }

namespace platform {

// The same for an open file, and for a stat record at hand.
int fstat32(int fd, Stat32* out);
// Inline: every hit that checks freshness converts its stat.
inline int stat32_from(const struct stat& st, Stat32* out) {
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

// stat() into the 32-bit record; fails (-1) for files of 2 GiB or more.
// Inline: every hit that checks freshness stats its file.
inline int stat32(const char* path, Stat32* out) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return -1;
  }
  return stat32_from(st, out);
}

}  // namespace platform
}  // namespace lf
