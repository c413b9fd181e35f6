#include "cache/file_stamp.h"

#include "cache/cache_entry.h"

namespace lf {

FileStamp file_stamp_of(const Stat32& st) {
  FileStamp stamp{};
  stamp.mtime_sec = st.mtime_sec;
  stamp.ctime_sec = st.ctime_sec;
  stamp.ino = st.ino;
  stamp.dev = st.dev;
  stamp.mtime_nsec = static_cast<uint32_t>(st.mtime_nsec);
  stamp.ctime_nsec = static_cast<uint32_t>(st.ctime_nsec);
  return stamp;
}

void set_entry_file(CacheEntry* entry, const Stat32& st) {
  entry->mtime = st.mtime;
  entry->file_size = st.size;
  entry->stamp = file_stamp_of(st);
}

bool entry_matches_file(const CacheEntry& entry, const Stat32& st) {
  return file_version_matches(entry.mtime, entry.file_size, entry.stamp, st);
}

bool same_file_version(const Stat32& a, const Stat32& b) {
  return a.mode == b.mode && a.size == b.size && a.mtime == b.mtime &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec &&
         a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec && a.ino == b.ino &&
         a.dev == b.dev;
}

bool same_file_version(const CacheEntry& a, const CacheEntry& b) {
  const FileStamp& x = a.stamp;
  const FileStamp& y = b.stamp;
  return a.mtime == b.mtime && a.file_size == b.file_size && x.mtime_sec == y.mtime_sec &&
         x.mtime_nsec == y.mtime_nsec && x.ctime_sec == y.ctime_sec &&
         x.ctime_nsec == y.ctime_nsec && x.ino == y.ino && x.dev == y.dev;
}

bool file_version_matches(uint32_t mtime, int32_t size, const FileStamp& kept,
                          const Stat32& st) {
  return mtime == st.mtime && size == st.size && kept.mtime_sec == st.mtime_sec &&
         kept.mtime_nsec == static_cast<uint32_t>(st.mtime_nsec) &&
         kept.ctime_sec == st.ctime_sec &&
         kept.ctime_nsec == static_cast<uint32_t>(st.ctime_nsec) && kept.ino == st.ino &&
         kept.dev == st.dev;
}

}  // namespace lf
