// How lanternforge_clear empties the disk cache: through this hook, which the
// disk cache sets to its own clearing function. Until it does (or in a build
// without a disk cache) the hook does nothing. Host-independent.
#pragma once

namespace lf {

// Deletes the cache files below `cache_dir`.
using DiskCacheClearer = void (*)(const char* cache_dir);

// The disk cache's clearing function, or null.
extern DiskCacheClearer disk_cache_clearer;

// Runs disk_cache_clearer on `cache_dir` when one is set.
void clear_disk_cache_hook(const char* cache_dir);

}  // namespace lf
