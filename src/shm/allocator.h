// Best-fit allocator over the shared segment.
//
// The segment starts with an ShmArena; behind it the heap is tiled without
// gaps by blocks, each with an 8-byte ShmBlock header. Free blocks form one
// list in ascending address order; a release merges with free neighbours at
// once, so no two free blocks are ever adjacent. Every block and every
// allocation is 8-byte aligned.
//
// Links inside the heap are 32-bit offsets from the arena's start (a segment
// is below 4 GiB): they keep the header at 8 bytes and stay valid wherever
// the segment is mapped. The arena's own address fields are full pointers.
//
// Host-independent: works on any 8-byte aligned memory. The self-locking
// forms take the segment's cross-process lock (arena_lock); the unlocked
// forms must be called with it held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lf {

struct ShmBlock {
  uint32_t size;       // whole block, header included; a multiple of 8, >= 8
  uint32_t next_free;  // while free: offset of the next free block, 0 = none
};
static_assert(sizeof(ShmBlock) == 8);

struct ShmArena {
  uint32_t size;       // bytes of the segment, as created
  uint32_t available;  // sum of the free blocks' sizes, headers included
  uint32_t first_block;  // offset of the first block of the heap
  uint32_t free_list;    // offset of the lowest free block, 0 = none
  int32_t creator_pid;   // the process that created the segment
  // Set (atomically, under the lock) once a process that took the lock over
  // from a dead holder found the heap or the cache inconsistent; from then
  // on the lock is never granted and nothing in the segment is changed.
  uint32_t damaged;
  void* root;            // the cache's root record; the arena until set
  void* lock_slot;       // 4 reserved bytes in the segment (unused here)
  void* base_address;    // where the creating process mapped the segment
};
static_assert(sizeof(ShmArena) % 8 == 0);

// Lays out a new heap over `memory` (8-byte aligned, `size` bytes, size a
// multiple of 8 and large enough for the arena and one block). Writes the
// arena's start values; `base_address` is `memory`.
ShmArena* arena_init(void* memory, uint32_t size);

// At least `n` usable bytes, 8-byte aligned, or null (also for n == 0, or
// when the free total or any single free block is too small).
void* arena_alloc_unlocked(ShmArena* arena, size_t n);

// Returns the block behind `p` to the heap. A null pointer, or one that does
// not lie in the heap, is ignored. A double release is not detected.
void arena_free_unlocked(ShmArena* arena, void* p);

// The self-locking forms: take the cross-process lock, do the unlocked
// operation, release it. Without the lock, alloc returns null, free leaves
// the block allocated and available returns 0.
void* arena_alloc(ShmArena* arena, size_t n);
void arena_free(ShmArena* arena, void* p);
uint32_t arena_available(ShmArena* arena);

// Block header of an allocation; block sizes and free-list walks for checks.
ShmBlock* block_of(void* p);
ShmBlock* block_at(const ShmArena* arena, uint32_t offset);
uint32_t offset_of(const ShmArena* arena, const void* p);

// Checks every invariant of the heap; returns null when all hold, else a
// description of the first one broken. Used by tests and debug builds.
const char* arena_check(const ShmArena* arena);

// Provided by the segment layer: the cross-process lock of the segment.
// kind 1: for changes; 0: for reads. Return 1 when held/released, else 0.
// A thread that already holds the lock gets 0 at once instead of waiting.
// A process that takes the lock over from a holder that died checks the
// segment first (lock_takeover_check, or the heap alone when none is set);
// when the check fails the segment is marked damaged, the reason goes to
// standard error, and this and every later call returns 0.
int arena_lock(ShmArena* arena, int kind);
int arena_unlock(ShmArena* arena);

// Set by the layer that keeps its records in the segment: run with the lock
// held after a takeover; null when everything it checks (the heap included)
// holds, else what is broken.
extern const char* (*lock_takeover_check)();

// Test hook: called halfway through changes made under the lock, where a
// death leaves the heap or the directory inconsistent.
enum class HalfwaySite { alloc_split, free_merge, insert_link, chain_unlink };
extern void (*halfway_hook)(HalfwaySite site);

// Whether a lock takeover found the segment half-changed (see arena_lock).
inline bool arena_damaged(const ShmArena* arena) {
  return std::atomic_ref<const uint32_t>(arena->damaged).load(std::memory_order_acquire) != 0;
}

// True while the calling thread holds, or waits for, the cross-process lock
// (set before the wait, cleared after the release). Safe in a signal handler.
bool arena_lock_held_by_this_thread();

}  // namespace lf
