/*
 * Takes, tries and releases the lock through one fcntl helper, so that all three name the same
 * byte range.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace lf::platform {
namespace {

int set_byte_lock(int fd, short type, int command) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // OFD locks require l_pid to be 0.
  lock.l_pid = 0;
  int rc;
  // A signal can interrupt the waiting command, which is then issued again; the other commands
  // report their first result.
  do {
    rc = fcntl(fd, command, &lock);
  } while (rc == -1 && errno == EINTR && command == F_OFD_SETLKW);
  return rc == -1 ? -1 : 0;
}

}  // namespace

int lock_byte(int fd, bool exclusive) {
  return set_byte_lock(fd, exclusive ? F_WRLCK : F_RDLCK, F_OFD_SETLKW);
}

int try_lock_byte(int fd, bool exclusive) {
  return set_byte_lock(fd, exclusive ? F_WRLCK : F_RDLCK, F_OFD_SETLK);
}

int unlock_byte(int fd) { return set_byte_lock(fd, F_UNLCK, F_OFD_SETLK); }

}  // namespace lf::platform
