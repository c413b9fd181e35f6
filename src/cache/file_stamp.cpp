/*
 * Records a stat in a cache entry and compares file versions between stats and entries; the mode
 * is compared only between two stats, because set_entry_file stores none in the entry.
 */
#include "cache/file_stamp.h"

#include "cache/cache_entry.h"

namespace lf {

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

}  // namespace lf
