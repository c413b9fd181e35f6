// Who holds which cache entry, and which lookups are running: a bounded
// table in the shared segment with one slot per holder (a process, or a
// thread of a threaded engine).
//
// A slot has one writer, its owner, except while the directory's locks are
// held by a purge that found the owner dead. The owner writes two things
// there without any lock:
// - `reading`: the directory generation at which a lock-free lookup of the
//   owner started, 0 when none runs. A retired entry is freed only once
//   every running lookup started after it left the table (oldest_reading),
//   so no lookup can be inside a block that is freed.
// - `holds`: the entries its current request holds. An entry's use count
//   says how many requests hold it, but not which; when a worker dies while
//   it holds entries, a purge finds the holds of its slot and gives them
//   back. The owner raises an entry's use count before it records the hold,
//   and drops the record before it lowers the count, so a death between the
//   two leaves a hold that is never given back (freed too late, never too
//   early). A hold that finds no room is not recorded, with the same effect.
//
// A process is known by its id and its start time, so that a later process
// that got the same id is not mistaken for the dead one. Host-independent.
#pragma once

#include <atomic>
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
  int32_t pid;          // 0: the slot is free; written under the directory's locks
  uint32_t capacity;    // entries `holds` has room for
  uint64_t start_time;
  uint64_t reading;     // atomic: see above
  CacheEntry** holds;   // segment memory, or null
  uint32_t hold_count;  // atomic: recorded holds, holds[0..hold_count)
  uint32_t reserved;
  uint64_t padding[3];  // one slot per cache line: owners write their own only
};
static_assert(sizeof(HolderSlot) == 64);

struct HolderTable {
  uint32_t slot_count;
  uint32_t used;        // slots with an owner
  uint32_t unrecorded;  // atomic: holds that found no room, since creation
  uint32_t reserved;
  uint64_t padding[6];
  // slot_count HolderSlot records follow.
};
static_assert(sizeof(HolderTable) == 64);

// The slots behind the table's header.
HolderSlot* holder_slots(HolderTable* table);

// Bytes of a table with `slot_count` slots.
size_t holder_table_bytes(uint32_t slot_count);

// The slot count for a segment of `memory_size` bytes: one per 64 KiB,
// between 64 and 4096.
uint32_t holder_slot_count_for(uint32_t memory_size);

// Lays out an empty table in `memory` (holder_table_bytes(slot_count) bytes).
HolderTable* holder_table_init(void* memory, uint32_t slot_count);

// The calling process as a holder; computed once per process (a forked
// child computes its own). Inline: every lookup asks.
extern HolderId known_process_holder;
extern bool process_holder_known;
HolderId compute_current_holder();
inline HolderId current_holder() {
  return process_holder_known ? known_process_holder : compute_current_holder();
}

// Under the directory's locks: a free slot, now owned by `holder`, or null
// when every slot has an owner.
HolderSlot* claim_holder_slot(HolderTable* table, HolderId holder);

// Under the directory's locks, by the owner: gives the slot up. Holds still
// recorded (of a request that never ended) are taken off their entries' use
// counts; its hold array goes back to `arena`.
void release_holder_slot(HolderTable* table, ShmArena* arena, HolderSlot* slot);

// The owner's lock-free lookups: announces the generation `generation`
// before the lookup reads the directory; ends it after the lookup's last
// access to an entry it does not hold. The announcement is sequentially
// consistent with the generation advances of retirements (see directory.cpp).
inline void begin_reading(HolderSlot* slot, uint64_t generation) {
  std::atomic_ref<uint64_t>(slot->reading).store(generation, std::memory_order_seq_cst);
}
inline void end_reading(HolderSlot* slot) {
  std::atomic_ref<uint64_t>(slot->reading).store(0, std::memory_order_release);
}

// The lowest generation announced by a running lookup, or UINT64_MAX when
// none runs. An entry retired at generation r can be reached by no lookup
// once this is at least r.
uint64_t oldest_reading(HolderTable* table);

// By the owner: makes sure the hold array has room for one more record,
// growing it from `arena` (taking the segment's lock, so the caller must not
// hold the directory's locks). False when there is no memory for it.
// A lookup calls this before it raises a use count, so that the step from
// the raise to the record is a few stores: a death in between leaves a hold
// that is never given back.
bool grow_holds(ShmArena* arena, HolderSlot* slot);
inline bool make_room_for_hold(ShmArena* arena, HolderSlot* slot) {
  return std::atomic_ref<uint32_t>(slot->hold_count).load(std::memory_order_relaxed) <
             slot->capacity ||
         grow_holds(arena, slot);
}

// By the owner, after it raised the entry's use count: records the hold,
// making room first if there is none. 0 when the hold could not be
// recorded, else 1. Inline: every first hold of an entry records it.
void count_unrecorded_hold(HolderTable* table);
inline int record_hold(HolderTable* table, ShmArena* arena, HolderSlot* slot,
                       CacheEntry* entry) {
  if (!make_room_for_hold(arena, slot)) {
    count_unrecorded_hold(table);
    return 0;
  }
  std::atomic_ref<uint32_t> count(slot->hold_count);
  const uint32_t n = count.load(std::memory_order_relaxed);
  slot->holds[n] = entry;
  count.store(n + 1, std::memory_order_release);
  return 1;
}

// By the owner, before it lowers the entry's use count: removes one record
// of `entry` (looked for from the newest). False when there is none. The
// usual release, in reverse order of the holds, finds it last: that case is
// inline.
bool drop_hold_searching(HolderSlot* slot, const CacheEntry* entry);
inline bool drop_hold(HolderSlot* slot, const CacheEntry* entry) {
  std::atomic_ref<uint32_t> count(slot->hold_count);
  const uint32_t n = count.load(std::memory_order_relaxed);
  if (n > 0 && slot->holds[n - 1] == entry) {
    count.store(n - 1, std::memory_order_release);
    return true;
  }
  return drop_hold_searching(slot, entry);
}

// The holds recorded for `entry` by `holder` (0 when none).
int32_t holds_of(HolderTable* table, const CacheEntry* entry, HolderId holder);

// Whether a holder still runs; the default asks the system.
using HolderAliveFunction = bool (*)(HolderId);
bool holder_alive(HolderId holder);

// Under the directory's locks: every slot whose owner no longer runs is
// emptied. Each of its holds is taken off its entry's use count, its lookup
// (if it died in one) ends, its hold array goes back to `arena` and the slot
// becomes free. Returns the number of holds given back.
uint32_t reap_dead_holders(HolderTable* table, ShmArena* arena, HolderAliveFunction alive);

}  // namespace lf
