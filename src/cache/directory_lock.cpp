#include "cache/directory_lock.h"

#include <atomic>

#include "cache/cache_header.h"
#include "cache/directory.h"
#include "base/log.h"
#include "shm/allocator.h"

namespace lf {
namespace {

// Set before cache_mutex is waited for and cleared after it is released: a
// signal handler on this thread (the crash handler) that finds it clear
// knows the thread holds no lock. Found set while the lock is not held yet,
// or no longer, it only makes the handler leave the holds to a purge.
thread_local bool holds_cache_mutex = false;

// Frees the removed entries that a holder without the locks was the last to
// hold (see give_back_holds). Any DirectoryLock will do: both locks are
// exclusive, whatever its kind.
void free_what_was_given_back() {
  std::atomic_ref<uint32_t> pending(cache_header->removed_to_free);
  if (pending.load(std::memory_order_relaxed) != 0 &&
      pending.exchange(0, std::memory_order_acq_rel) != 0) {
    free_retired_entries();
  }
}

}  // namespace

DirectoryLock::DirectoryLock(int kind) {
  if (holds_cache_mutex || arena_lock_held_by_this_thread()) {
    // Said as a failing cross-process lock says it.
    print_stderr("Lanternforge: Could not lock!\n");
    return;
  }
  if (cache_mutex != nullptr) {
    holds_cache_mutex = true;
    // The flag is in memory before the wait starts, for a handler on this
    // thread; the same below for its clearing after the release.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    cache_mutex->lock();
  }
  held_ = arena_lock(cache_header->arena, kind) == 1;
  if (!held_ && cache_mutex != nullptr) {
    cache_mutex->unlock();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holds_cache_mutex = false;
  }
  if (held_) {
    free_what_was_given_back();
  }
}

DirectoryLock::~DirectoryLock() {
  if (!held_) {
    return;
  }
  arena_unlock(cache_header->arena);
  if (cache_mutex != nullptr) {
    cache_mutex->unlock();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holds_cache_mutex = false;
  }
}

bool thread_holds_directory_locks() {
  return holds_cache_mutex || arena_lock_held_by_this_thread();
}

}  // namespace lf
