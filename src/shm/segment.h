// The named shared segment that all processes of one server share, and its
// cross-process lock.
//
// Every process maps the segment at the address where its creator mapped it,
// so pointers stored inside it are valid unchanged everywhere. A process has
// at most one segment and one lock.
//
// Names: the given name (e.g. "/tmp/lanternforge.fpm-fcgi.<tag>") has every
// '/', ':' and '\' replaced by '_' and gets a leading '/'; the lock's name is
// the given name cut to 254 characters plus ".sem", cleaned the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shm/allocator.h"

namespace lf {

// The POSIX names of a segment and of its lock, derived from `name`.
std::string segment_object_name(const char* name);
std::string lock_object_name(const char* name);

// The size of a segment created with size 0.
constexpr uint32_t default_segment_size = 32u << 20;

// Attaches to the existing segment `name` at its creator's address. Returns
// the segment's root record once its creator has published it (waiting for
// it while the creator sets the segment up, at most five seconds), or null
// when there is no such segment, it cannot be mapped at the creator's
// address, its lock cannot be opened, or no root comes (errno EAGAIN).
// `size` is not used: the whole segment is mapped.
void* arena_attach(uint32_t size, const char* name);

// Test hook: called on each wait of arena_attach for a root.
extern void (*root_wait_hook)();

// Creates the segment `name` of `size` bytes (0: 32 MiB) and its lock, and
// lays out its heap. Never initialises a segment that exists already: then,
// as on any other failure, returns null. Before creating, removes segments
// (and locks) of our prefix whose creator process is gone, whatever their
// name. SIGTERM, SIGINT, SIGQUIT and SIGHUP wait until the segment is made;
// when one came meanwhile, the segment and its lock are removed again and
// null is returned (errno EINTR) as the signal is delivered.
ShmArena* arena_create(uint32_t size, const char* name);

// Test hook: called while arena_create sets a segment up.
extern void (*creation_hook)();

// Publishes the segment's root record, last of the creator's set-up.
void arena_set_root(ShmArena* arena, void* root);

// Closes this process's lock and unmaps its view; the creator also removes
// both names. A null arena does nothing.
void arena_destroy(ShmArena* arena);

// "posix": the kind of segment and of lock of this platform.
const char* arena_type_name();

// The segment this process created or attached to, or null.
ShmArena* current_arena();

}  // namespace lf
