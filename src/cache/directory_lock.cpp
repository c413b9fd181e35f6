#include "cache/directory_lock.h"

#include "cache/cache_header.h"
#include "shell/log.h"
#include "shm/allocator.h"

namespace lf {
namespace {

thread_local bool holds_cache_mutex = false;

}  // namespace

DirectoryLock::DirectoryLock(int kind) {
  if (holds_cache_mutex || arena_lock_held_by_this_thread()) {
    // Said as a failing cross-process lock says it.
    print_stderr("Lanternforge: Could not lock!\n");
    return;
  }
  if (cache_mutex != nullptr) {
    cache_mutex->lock();
    holds_cache_mutex = true;
  }
  held_ = arena_lock(cache_header->arena, kind) == 1;
  if (!held_ && cache_mutex != nullptr) {
    holds_cache_mutex = false;
    cache_mutex->unlock();
  }
}

DirectoryLock::~DirectoryLock() {
  if (!held_) {
    return;
  }
  arena_unlock(cache_header->arena);
  if (cache_mutex != nullptr) {
    holds_cache_mutex = false;
    cache_mutex->unlock();
  }
}

bool thread_holds_directory_locks() {
  return holds_cache_mutex || arena_lock_held_by_this_thread();
}

}  // namespace lf
