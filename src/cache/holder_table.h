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
// - `holds`: the entries its current request holds. A recorded hold is the
//   whole of it: the entry's counters carry no part of it, so taking and
//   giving back a hold write only the owner's slot and hold array. Whether
//   an entry may be freed is decided from the records of every slot
//   (recorded_holds), read under the directory's locks after the running
//   lookups are known (oldest_reading).
//   A lookup records its hold before it ends its read, so a freer that sees
//   the read ended sees the record. When a worker dies while it holds
//   entries, a purge drops its slot and with it its holds. A hold that finds
//   no slot or no room in it is counted on the entry instead
//   (counted_holds_of, entry_counters.h).
//
// A process is known by its id and its start time, so that a later process
// that got the same id is not mistaken for the dead one. Host-independent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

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
  CacheEntry** holds;   // segment memory, or null; elements atomic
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
// recorded (of a request that never ended) go with it; its hold array goes
// back to `arena`.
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
// A lookup calls this before it takes an entry, so that the take and its
// record need no allocation.
bool grow_holds(ShmArena* arena, HolderSlot* slot);
inline bool has_room_for_hold(const HolderSlot* slot) {
  return std::atomic_ref<uint32_t>(const_cast<HolderSlot*>(slot)->hold_count)
             .load(std::memory_order_relaxed) < slot->capacity;
}
inline bool make_room_for_hold(ShmArena* arena, HolderSlot* slot) {
  return has_room_for_hold(slot) || grow_holds(arena, slot);
}

inline std::atomic_ref<CacheEntry*> hold_record(HolderSlot* slot, uint32_t i) {
  return std::atomic_ref<CacheEntry*>(slot->holds[i]);
}

// By the owner, where has_room_for_hold: records a hold of `entry`. The
// release store publishes it to a freer that acquires the count, and to one
// that acquires the owner's later end_reading.
inline void record_hold(HolderSlot* slot, CacheEntry* entry) {
  std::atomic_ref<uint32_t> count(slot->hold_count);
  const uint32_t n = count.load(std::memory_order_relaxed);
  hold_record(slot, n).store(entry, std::memory_order_relaxed);
  count.store(n + 1, std::memory_order_release);
}

// A hold that found no room: counted on the entry instead.
void count_unrecorded_hold(HolderTable* table);

// By the owner: removes one record of `entry` (looked for from the newest).
// False when there is none. The usual release, in reverse order of the
// holds, finds it last: that case is inline.
bool drop_hold_searching(HolderSlot* slot, const CacheEntry* entry);
inline bool drop_hold(HolderSlot* slot, const CacheEntry* entry) {
  std::atomic_ref<uint32_t> count(slot->hold_count);
  const uint32_t n = count.load(std::memory_order_relaxed);
  if (n > 0 && hold_record(slot, n - 1).load(std::memory_order_relaxed) == entry) {
    count.store(n - 1, std::memory_order_release);
    return true;
  }
  return drop_hold_searching(slot, entry);
}

// The holds recorded for `entry` by `holder` (0 when none).
int32_t holds_of(HolderTable* table, const CacheEntry* entry, HolderId holder);

// Every slot's records, sorted (an entry held by n requests appears n
// times). Under the directory's locks, which keep every hold array where it
// is; a freer calls it after oldest_reading. A record dropped meanwhile may
// be seen or not, one moved meanwhile may be seen twice; a hold that lasts
// through the call is never missed.
std::vector<const CacheEntry*> recorded_holds(HolderTable* table);

// The records of `entry` in `sorted` (from recorded_holds).
int32_t count_in(const std::vector<const CacheEntry*>& sorted, const CacheEntry* entry);

// Whether a holder still runs; the default asks the system.
using HolderAliveFunction = bool (*)(HolderId);
bool holder_alive(HolderId holder);

// Under the directory's locks: every slot whose owner no longer runs is
// emptied. Its holds go with it, its lookup (if it died in one) ends, its
// hold array goes back to `arena` and the slot becomes free. Returns the
// number of holds it recorded.
uint32_t reap_dead_holders(HolderTable* table, ShmArena* arena, HolderAliveFunction alive);

}  // namespace lf
