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
         file_stamp_of(a) == file_stamp_of(b);
}

bool same_file_version(const CacheEntry& a, const CacheEntry& b) {
  return a.mtime == b.mtime && a.file_size == b.file_size && a.stamp == b.stamp;
}

bool file_version_matches(uint32_t mtime, int32_t size, const FileStamp& kept,
                          const Stat32& st) {
  return mtime == st.mtime && size == st.size && kept == file_stamp_of(st);
}

}  // namespace lf
