// Who holds which cache entry: a bounded table in the shared segment with one
// slot per (entry, holding process), counting that process's holds.
//
// An entry's use_count says how many requests hold it, but not which: when a
// worker dies while it holds entries (killed, or crashed inside a critical
// section), its holds never go back and the entries could never be freed. The
// table lets a purge tell the holds of live processes from those of dead
// ones and give the dead ones back. A hold that finds the table full is not
// recorded; its entry then counts as held by a live process until the hold
// is released normally, so a purge never frees too early, only too late.
//
// A process is known by its id and its start time, so that a later process
// that got the same id is not mistaken for the dead one.
//
// Open addressing with linear probing; removal shifts the following slots
// back, so there are no tombstones. Every operation runs under the
// directory's locks. Host-independent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

struct CacheEntry;
struct ShmArena;

struct HolderId {
  int32_t pid;
  uint64_t start_time;  // clock ticks since boot; see platform::process_start_time
};

struct HolderSlot {
  CacheEntry* entry;  // null: the slot is free
  int32_t pid;
  int32_t count;      // holds of `entry` by this process
  uint64_t start_time;
};

struct HolderTable {
  uint32_t slot_count;  // a power of two
  uint32_t used;        // slots in use
  uint32_t unrecorded;  // holds that found the table full, since creation
  uint32_t reserved;
  // slot_count HolderSlot records follow.
};

// The slots behind the table's header.
HolderSlot* holder_slots(HolderTable* table);

// Bytes of a table with `slot_count` slots.
size_t holder_table_bytes(uint32_t slot_count);

// The slot count for a segment of `memory_size` bytes: about 1/128 of it,
// a power of two between 256 and 65536.
uint32_t holder_slot_count_for(uint32_t memory_size);

// Lays out an empty table in `memory` (holder_table_bytes(slot_count) bytes,
// slot_count a power of two).
HolderTable* holder_table_init(void* memory, uint32_t slot_count);

// The calling process as a holder; computed once per process (a forked
// child computes its own).
HolderId current_holder();

// One more hold of `entry` by `holder`. 0 when the table was full and the
// hold is not recorded, else 1.
int record_hold(HolderTable* table, CacheEntry* entry, HolderId holder);

// One hold fewer; a hold that was never recorded is ignored.
void drop_hold(HolderTable* table, CacheEntry* entry, HolderId holder);

// The holds recorded for `entry` by `holder` (0 when none).
int32_t holds_of(HolderTable* table, const CacheEntry* entry, HolderId holder);

// Whether a holder still runs; the default asks the system.
using HolderAliveFunction = bool (*)(HolderId);
bool holder_alive(HolderId holder);

// Gives back every hold of a holder that no longer runs: each such slot's
// count is taken off its entry's use_count, and the slot is freed. Returns
// the number of holds given back.
uint32_t reap_dead_holders(HolderTable* table, HolderAliveFunction alive);

}  // namespace lf
