/*
 * Forwards a clear request to the registered function, skipping a null hook or directory.
 */
#include "admin/disk_clear_hook.h"

namespace lf {

DiskCacheClearer disk_cache_clearer = nullptr;

void clear_disk_cache_hook(const char* cache_dir) {
  if (disk_cache_clearer != nullptr && cache_dir != nullptr) {
    disk_cache_clearer(cache_dir);
  }
}

}  // namespace lf
