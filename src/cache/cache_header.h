// The root record of the shared segment and the set-up and teardown of the
// segment for one process.
//
// The creating process allocates the CacheHeader from the segment's heap and
// records it as the arena's root; every attaching process finds it there, at
// the same address. Host-independent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "cache/slot_ranges.h"
#include "shm/allocator.h"

namespace lf {

struct CacheEntry;
struct ClassNameTable;
struct HolderTable;
struct SharedStringTable;

constexpr int cache_bucket_count = 512;

struct CacheHeader {
  ShmArena* arena;         // the heap everything is allocated from
  int32_t owner_pid;       // the creator; only it tears the segment down
  uint32_t memory_size;    // free bytes just before the header was allocated
  uint32_t cached_count;   // entries in the hash table
  uint8_t caching_on;      // shared caching switch
  uint8_t optimizer_on;    // shared optimizer switch
  uint8_t check_mtime_on;  // shared modification-time check switch
  uint32_t removed_count;  // entries on the removed list
  uint32_t last_prune;     // 32-bit time of the last prune
  CacheEntry* removed_list;
  CacheEntry* buckets[cache_bucket_count];
  HolderTable* holders;  // who holds which entry; null when it did not fit
  uint64_t last_serial;  // the serial given to the newest published entry
  // Advanced (atomically, under the directory's locks) each time an entry
  // leaves the table; starts at 1. See directory.cpp.
  uint64_t generation;
  // The class-entry cache slots of stored class names; null when the
  // processes reserve none.
  ClassNameTable* class_names;
  // The next of the engine's map-pointer slots not yet given to a block of
  // the segment (restore/shared_slots.h); only grows. Written under the
  // directory's locks, read without them.
  uint64_t map_slots_next;
  // Slot numbers of freed blocks, for reuse (under the directory's locks).
  FreeSlotRanges free_slots;
  // The identity given to the newest class record built in the segment.
  uint64_t last_class_id;
  // Set (atomically, without the locks) by a holder that was the last to
  // hold a removed entry and could take no lock to free it (the crash
  // handler's give_back_holds); the next DirectoryLock to be taken clears it
  // and frees the removed entries nobody holds.
  uint32_t removed_to_free;
  // One copy of the short strings stored scripts share (shared_string_table.h);
  // null when it did not fit.
  SharedStringTable* strings;
};

// The shared switches (caching_on, optimizer_on, check_mtime_on) and
// last_prune are read without a lock by every process and written by the
// control functions and prunes: single relaxed atomic accesses.
inline bool switch_on(const uint8_t& flag) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(flag))
             .load(std::memory_order_relaxed) != 0;
}
inline void set_switch_on(uint8_t& flag, bool on) {
  std::atomic_ref<uint8_t>(flag).store(on ? 1 : 0, std::memory_order_relaxed);
}
inline uint32_t load_last_prune(const CacheHeader* header) {
  return std::atomic_ref<uint32_t>(const_cast<CacheHeader*>(header)->last_prune)
      .load(std::memory_order_relaxed);
}
inline void store_last_prune(CacheHeader* header, uint32_t time) {
  std::atomic_ref<uint32_t>(header->last_prune).store(time, std::memory_order_relaxed);
}

// This process's root record, or null when it set up no segment.
extern CacheHeader* cache_header;

// Serialises the threads of this process on the directory; always taken
// before the cross-process lock and released after it.
extern std::mutex* cache_mutex;

// Whether cache_setup gives the process that lock (the default). A process
// whose engine runs no threads turns it off first: the lock would serialise
// nothing.
extern bool cache_threads;

// The distinct class names the segment's table gives class-entry cache
// slots to (a power of two; 0: no table, none of the segment's strings
// carries a slot), set before cache_setup. A segment whose table was made
// for another number is not attached.
extern uint32_t cache_class_name_range;

// The bytes of a shared string's record before its characters (the
// engine's string header), set before cache_setup; 0: the segment gets no
// shared-string table.
extern uint32_t cache_string_header_bytes;

// Attaches to the segment `name` or, when there is none, creates it with
// `size` bytes (0: the default) and fills a fresh CacheHeader. Returns 0, or
// -1 when no segment could be had; errno is EEXIST when a segment of that
// name exists but could not be attached (its creator's address range is
// taken in this process, or its class-name table differs from this process's)
// and was therefore left untouched.
int cache_setup(const char* name, uint32_t size);

// In the creating process: frees cache_mutex and destroys the segment, so
// that its names are gone. In any other process: nothing.
void cache_teardown();

// The segment size for the shm_size setting: megabytes shifted left by 20 in
// 32-bit arithmetic (so 4096 and more wrap), 0 selecting the default.
uint32_t segment_size_for(int32_t shm_size_setting);

}  // namespace lf
