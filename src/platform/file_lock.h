// One-byte advisory locks on an open file, shared by every process and
// thread that opened the file itself.
//
// The locks are Linux open-file-description locks (F_OFD_SETLKW) on the byte
// at offset 0, whatever the file's length. Their owner is the open file
// description, not the process: two processes that inherited one descriptor
// across fork() hold the same lock and do not exclude each other. Callers
// that must exclude forked peers open the file themselves in each process.
#pragma once

namespace lf::platform {

// Waits until the byte lock is held; exclusive or shared. Returns 0 when the
// lock is held, -1 (errno set) when the descriptor cannot be locked.
int lock_byte(int fd, bool exclusive);

// Takes the byte lock only if nobody holds a conflicting one. Returns 0 when
// held, -1 when it is busy (errno EAGAIN) or cannot be taken.
int try_lock_byte(int fd, bool exclusive);

// Releases the byte lock. Returns 0, or -1 with errno set.
int unlock_byte(int fd);

}  // namespace lf::platform
