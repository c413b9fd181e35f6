// Named POSIX shared-memory objects and their mappings.
//
// Objects are created exclusively (O_EXCL) with mode 0600, so creation never
// hands back, let alone initialises, an object that already exists. They
// live until unlinked; mappings outlive the unlink.
#pragma once

#include <cstddef>

namespace lf::platform {

// Creates the object `name` (leading '/') of `size` zero-filled bytes, all
// of them reserved in the backing store.
// Returns its descriptor, or -1 with errno set (EEXIST when it exists).
int create_shared_object(const char* name, size_t size);

// Opens the existing object `name` read-write. Returns a descriptor or -1.
int open_shared_object(const char* name);

// The object's size in bytes, or 0 when it cannot be read.
size_t shared_object_size(int fd);

// Maps `size` bytes of the object shared and read-write. With `at` null the
// system chooses the address; otherwise the mapping is placed exactly at
// `at` or not at all (an occupied range fails). Returns null on failure.
void* map_shared(int fd, size_t size, void* at);

void unmap_shared(void* address, size_t size);

// Maps the pages of [address, address + size) of a shared mapping into the
// process, writable, in one call, before the range is written: a read of a
// file into fresh pages then takes no page fault per page. Only a speed-up:
// a kernel without it leaves the pages to fault as usual.
void prefault_for_write(void* address, size_t size);

// Removes the name; existing mappings stay valid. Returns 0 or -1.
int unlink_shared_object(const char* name);

// Names of the shared-memory objects whose names begin with `prefix`
// (without the leading '/'), as found in /dev/shm. Calls `visit` for each.
void for_each_shared_object(const char* prefix, void (*visit)(const char* name, void* context),
                            void* context);

}  // namespace lf::platform
