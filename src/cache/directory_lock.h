// The directory's two locks, taken together: cache_mutex (the threads of
// this process), then the segment's cross-process lock; released in reverse.
//
// Each thread knows which of them it holds. A thread that already holds
// either one does not wait for it again (cache_mutex is not re-entrant, and
// waiting would never end): the lock is then reported as not taken, as when
// the cross-process lock fails, and the caller must not touch the directory.
// This is what a callback run while the locks are held meets. The flags
// say "held" from before the wait for a lock until after its release, so a
// signal handler on the thread never finds them clear while a lock is held.
//
// Once held, a DirectoryLock of either kind first frees the removed entries
// that a holder without the locks (the crash handler) was the last to hold.
// Host-independent.
#pragma once

namespace lf {

class DirectoryLock {
 public:
  // kind 1: to change the directory; 0: to read it.
  explicit DirectoryLock(int kind = 1);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // False when the locks could not be taken: nothing shared may be touched.
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// True while the calling thread holds, or waits for, cache_mutex or the
// cross-process lock (through a DirectoryLock or the allocator's
// self-locking forms). Safe in a signal handler.
bool thread_holds_directory_locks();

}  // namespace lf
