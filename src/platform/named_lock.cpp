#include "platform/named_lock.h"

#include <unistd.h>

#include <cerrno>

#include "platform/shared_memory.h"

namespace lf::platform {
namespace {

constexpr size_t lock_object_size = 4096;  // one page; the mutex uses its start

pthread_mutex_t* map_lock(int fd) {
  void* address = map_shared(fd, lock_object_size, nullptr);
  close(fd);
  return static_cast<pthread_mutex_t*>(address);
}

}  // namespace

pthread_mutex_t* named_lock_create(const char* name) {
  int fd = create_shared_object(name, lock_object_size);
  if (fd == -1) {
    return nullptr;
  }
  pthread_mutex_t* lock = map_lock(fd);
  if (lock == nullptr) {
    unlink_shared_object(name);
    return nullptr;
  }
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  // Error checking makes a release by a thread that does not hold it fail
  // instead of corrupting the lock.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  const int rc = pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) {
    named_lock_close(lock);
    unlink_shared_object(name);
    return nullptr;
  }
  return lock;
}

pthread_mutex_t* named_lock_open(const char* name) {
  int fd = open_shared_object(name);
  if (fd == -1) {
    return nullptr;
  }
  if (shared_object_size(fd) < lock_object_size) {
    close(fd);
    return nullptr;
  }
  return map_lock(fd);
}

void named_lock_close(pthread_mutex_t* lock) { unmap_shared(lock, lock_object_size); }

int named_lock_acquire(pthread_mutex_t* lock) {
  if (lock == nullptr) {
    return 0;
  }
  const int rc = pthread_mutex_lock(lock);
  if (rc == 0) {
    return 1;
  }
  if (rc == EOWNERDEAD) {
    // The previous holder died holding it; the data it guards may be
    // half-changed, as with any abandoned lock: the caller checks them.
    return pthread_mutex_consistent(lock) == 0 ? 2 : 0;
  }
  return 0;
}

int named_lock_release(pthread_mutex_t* lock) {
  if (lock == nullptr) {
    return 0;
  }
  return pthread_mutex_unlock(lock) == 0 ? 1 : 0;
}

}  // namespace lf::platform
