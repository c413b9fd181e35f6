// A cross-process lock found by name: a robust, process-shared pthread mutex
// in a small shared-memory object of its own.
//
// A holder that dies while holding it does not block the next locker: the
// lock is taken over (made consistent) and reported as held.
#pragma once

#include <pthread.h>

namespace lf::platform {

// Creates the lock `name` (leading '/'), exclusively; null on failure (also
// when it exists already).
pthread_mutex_t* named_lock_create(const char* name);

// Opens the existing lock `name`; null when there is none.
pthread_mutex_t* named_lock_open(const char* name);

// Unmaps this process's view of the lock.
void named_lock_close(pthread_mutex_t* lock);

// Waits for the lock. 1 when held; 2 when held after its last holder died
// holding it (what it guards may be half-changed); 0 when it cannot be taken.
int named_lock_acquire(pthread_mutex_t* lock);

// 1 when released, 0 on failure (not held by this thread, say).
int named_lock_release(pthread_mutex_t* lock);

}  // namespace lf::platform
