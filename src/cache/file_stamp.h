// What tells one version of a script file from another: everything stat
// gives that a completed write or a rename changes (size, modification and
// status-change times to the nanosecond, inode and device). An entry keeps
// it from the stat taken before its script was read, and is fresh only while
// a stat of the file gives it again. Host-independent.
//
// The status-change time is set by the kernel on every write, rename, link
// and permission change and cannot be set back by a user, so a file copied
// over with its old modification time (touch -r, rsync -t, tar) still reads
// as changed; a new file renamed over the old one has another inode.
#pragma once

#include <cstdint>

#include "platform/stat32.h"

namespace lf {

struct CacheEntry;

struct FileStamp {
  int64_t mtime_sec;
  int64_t ctime_sec;
  uint64_t ino;
  uint64_t dev;
  uint32_t mtime_nsec;
  uint32_t ctime_nsec;

  // Without a branch: a fresh entry, the common case, compares every field.
  bool operator==(const FileStamp& o) const {
    return ((static_cast<uint64_t>(mtime_sec ^ o.mtime_sec)) |
            (static_cast<uint64_t>(ctime_sec ^ o.ctime_sec)) | (ino ^ o.ino) |
            (dev ^ o.dev) | (mtime_nsec ^ o.mtime_nsec) | (ctime_nsec ^ o.ctime_nsec)) ==
           0;
  }
};
static_assert(sizeof(FileStamp) == 40);

inline FileStamp file_stamp_of(const Stat32& st) {
  return FileStamp{st.mtime_sec,
                   st.ctime_sec,
                   st.ino,
                   st.dev,
                   static_cast<uint32_t>(st.mtime_nsec),
                   static_cast<uint32_t>(st.ctime_nsec)};
}

// Records `st` in the entry: its designed 32-bit mtime and size, and the
// stamp.
void set_entry_file(CacheEntry* entry, const Stat32& st);

// True when `st` describes the version of the file the entry was made from.
bool entry_matches_file(const CacheEntry& entry, const Stat32& st);

// True when both stats describe the same version of a file.
bool same_file_version(const Stat32& a, const Stat32& b);

// True when both entries were made from the same version of their file.
bool same_file_version(const CacheEntry& a, const CacheEntry& b);

// The same as entry_matches_file for an entry's file data copied out of it.
// Inline: every hit that checks freshness asks.
inline bool file_version_matches(uint32_t mtime, int32_t size, const FileStamp& stamp,
                                 const Stat32& st) {
  // One test: the fields of a fresh entry all match.
  return (((mtime ^ st.mtime) | static_cast<uint32_t>(size ^ st.size)) == 0) &
         (stamp == file_stamp_of(st));
}

}  // namespace lf
