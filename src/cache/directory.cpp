#include "cache/directory.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process_settings.h"
#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "cache/entry_counters.h"
#include "cache/file_stamp.h"
#include "cache/holder_table.h"
#include "cache/owned_block.h"
#include "cache/shared_string_table.h"
#include "platform/process.h"
#include "shm/allocator.h"

// Why a lock-free lookup never reads a freed block.
//
// Every unlink from a chain happens under the directory's locks and is
// followed, still under them, by retire_entry, which advances
// cache_header->generation to r (a sequentially consistent RMW) and records
// r in the entry. An entry is freed only by free_retired_entries, under the
// locks, when oldest_reading() >= r, no holder slot records it and its
// counted holds are 0, all read after the advance, the records after
// oldest_reading.
//
// A lookup announces in its slot a generation g it read, then (seq_cst store
// and fence) walks. In the single order of seq_cst operations either
// - the freer's read of the slot comes after the announcement: it sees g,
//   or a later announcement of the same slot; g < r keeps the entry;
//   g >= r means the lookup read the generation after the advance, so it
//   sees the unlink (the advance is a release, the load an acquire) and
//   cannot reach the entry; or
// - it comes before: then the lookup's walk starts after the advance and
//   the unlink, and cannot reach the entry either.
// A lookup that reached the entry before the unlink and recorded its hold
// (or raised its counted holds) before ending its read is seen by the
// freer's loads of the records and counts: end_reading is a release store,
// and the freer's slot load reads it or a later value of the same slot
// (itself a release store of the owner, or a seq_cst one). From then on the
// record keeps the entry, until the release drops it (see give_back).
//
// Entries reached through a removed entry's `next` are protected the same
// way: they were linked when the lookup loaded the link, so they leave the
// table at a generation above the lookup's. The removed list has its own
// link (`removed_next`), so a walk never strays onto it.
//
// A remembered lookup (LookupMemo) reached its entry e by such a walk,
// announcing g_m; so e, if it is ever retired, is retired at some r > g_m.
// A later lookup announces as above and then reads the generation again
// (seq_cst, after its fence). Reading g_m there, the advance to r is not
// before that read in the seq_cst order, so neither is the freer's read of
// the slot that follows the advance: the freer sees this announcement
// (at most g_m, below r) and keeps e, which the lookup then takes as a walk
// would have. Any other value and the memo is not used.
//
// A test build with LF_BROKEN_LOOKUP_ORDERING skips the announcement and
// trusts a memo on the generation read before it; the race test then finds
// lookups inside freed blocks.

namespace lf {

StatFunction directory_stat = platform::stat32;
void (*lookup_window_hook)() = nullptr;

namespace {

constexpr uint32_t bucket_mask = cache_bucket_count - 1;

std::atomic_ref<uint64_t> generation() {
  return std::atomic_ref<uint64_t>(cache_header->generation);
}

// Unlinks `entry` whose predecessor in its chain is `previous` (null: head).
void unlink_from_chain(CacheEntry** bucket, CacheEntry* previous, CacheEntry* entry) {
  store_next(previous == nullptr ? bucket : &previous->next, entry->next);
  if (halfway_hook != nullptr) {
    halfway_hook(HalfwaySite::chain_unlink);
  }
  cache_header->cached_count--;
}

bool same_key(const CacheEntry* entry, uint32_t hash, const char* key) {
  return entry->hash == hash && std::strcmp(entry->key, key) == 0;
}

// `check_version`: the thread's check switch and the shared one, read once
// per lookup.
bool is_stale(const CacheEntry* entry, const Stat32& stat, bool check_version) {
  // entry_matches_file, inline.
  return check_version &&
         !file_version_matches(entry->mtime, entry->file_size, entry->stamp, stat);
}

// The calling thread's slot in the holder table. Claimed on the first
// lookup (and again in a forked child, or after the segment changed); null
// when there is no table or no free slot: lookups then take the locks, and
// holds go unrecorded.
struct OwnSlot {
  HolderSlot* slot = nullptr;
  const CacheHeader* header = nullptr;  // the segment it was claimed in
  int32_t pid = 0;                      // the process it was claimed by
};
thread_local OwnSlot own;

// own_slot when the thread has no slot of this segment and process yet.
[[gnu::noinline]] HolderSlot* claim_own_slot() {
  const HolderId self = current_holder();
  own = OwnSlot{};
  HolderTable* table = cache_header->holders;
  if (table == nullptr) {
    return nullptr;
  }
  DirectoryLock lock;
  if (!lock.held()) {
    return nullptr;  // tried again by the next lookup
  }
  HolderSlot* slot = claim_holder_slot(table, self);
  if (slot == nullptr) {
    // A dead owner kept what it held, and, when it died in a lookup, every
    // entry retired since: what they kept may go now.
    const uint32_t owned = table->used;
    reap_dead_holders(table, cache_header->arena, holder_alive);
    if (table->used < owned) {
      free_retired_entries();
    }
    slot = claim_holder_slot(table, self);
  }
  own = OwnSlot{slot, cache_header, self.pid};
  return slot;
}

// Inline: every lookup asks.
inline HolderSlot* own_slot() {
  // A copy: one thread-local access (through a reference, each field read
  // looks the variable up again).
  const OwnSlot o = own;
  if (o.header == cache_header && o.pid == current_holder().pid) [[likely]] {
    return o.slot;
  }
  return claim_own_slot();
}

// Takes a hit: hits + 1, and, when the request did not hold the entry yet
// and the hold is not `recorded` in a holder slot, its counted holds + 1.
// True when the request holds it now for the first time; *place is the
// entry's find_place in the request's holds.
[[gnu::always_inline]] inline bool take(CacheEntry* entry, RequestHolds* holds,
                                        uint32_t new_ttl, size_t* place, bool recorded) {
  *place = holds->find_place(entry);
  const bool first = !holds->holds_at(entry, *place);
  counters_of(entry).fetch_add(entry_one_hit + (first && !recorded ? 1 : 0),
                               std::memory_order_acq_rel);
  store_ttl(entry, new_ttl);
  return first;
}

// The request's first hold of `entry`, found at `place` of its holds:
// recorded in the holder's slot when `recorded` (the slot has room), else
// counted by take. The caller is inside its announced read, or holds the
// directory's locks: a freer cannot miss the record.
[[gnu::always_inline]] inline void hold_taken(RequestHolds* holds, CacheEntry* entry,
                                              HolderSlot* slot, bool recorded,
                                              size_t place) {
  if (recorded) {
    record_hold(slot, entry);
  } else if (cache_header->holders != nullptr) {
    count_unrecorded_hold(cache_header->holders);
  }
  holds->add_at(entry, recorded, place);
}

// The entry this thread's store recorded a hold of before publishing it
// (record_own_hold), until hold_own_entry.
thread_local const CacheEntry* own_recorded = nullptr;

HolderSlot* current_slot_if_claimed() {
  // A copy: one thread-local access (through a reference, each field read
  // looks the variable up again).
  const OwnSlot o = own;
  return o.header == cache_header && o.pid == current_holder().pid ? o.slot : nullptr;
}

enum class Walk { taken, absent, stale };

// The lock-free lookup; see the comment at the top of the file.
// `room`: the slot's array has room for the hold's record.
Walk walk_announced(HolderSlot* slot, bool room, CacheEntry** bucket, uint32_t hash, const char* key,
                    const Stat32& stat, bool check_version, RequestHolds* holds,
                    uint32_t new_ttl, CacheEntry** found, bool* first, size_t* place,
                    LookupMemo* memo) {
  const uint64_t announced = generation().load(std::memory_order_acquire);
#ifndef LF_BROKEN_LOOKUP_ORDERING
  begin_reading(slot, announced);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t now = memo != nullptr && memo->entry != nullptr
                           ? generation().load(std::memory_order_seq_cst)
                           : 0;
#else
  (void)slot;
  const uint64_t now = announced;
#endif
  CacheEntry* entry;
  if (memo != nullptr && memo->entry != nullptr && memo->generation == now &&
      memo->header == cache_header) {
    entry = memo->entry;
  } else {
    entry = load_next(bucket);
    while (entry != nullptr && !same_key(entry, hash, key)) {
      entry = load_next(&entry->next);
    }
    if (memo != nullptr) {
      *memo = LookupMemo{cache_header, entry, announced};
    }
  }
  Walk result = Walk::absent;
  if (entry != nullptr) {
    if (is_stale(entry, stat, check_version)) {
      result = Walk::stale;
    } else {
      if (lookup_window_hook != nullptr) {
        lookup_window_hook();
      }
      *first = take(entry, holds, new_ttl, place, room);
      if (*first) {
        hold_taken(holds, entry, slot, room, *place);
      }
      *found = entry;
      result = Walk::taken;
    }
  }
#ifndef LF_BROKEN_LOOKUP_ORDERING
  end_reading(slot);
#endif
  return result;
}

}  // namespace

// Under the directory's locks: every holder slot's records, sorted.
std::vector<const CacheEntry*> all_recorded_holds() {
  return cache_header->holders != nullptr ? recorded_holds(cache_header->holders)
                                          : std::vector<const CacheEntry*>{};
}

int32_t entry_holds(const CacheEntry* entry) {
  return counted_holds_of(entry) + count_in(all_recorded_holds(), entry);
}

void retire_entry(CacheEntry* entry) {
  entry->retired_at = generation().fetch_add(1, std::memory_order_seq_cst) + 1;
  entry->removed = 1;
  counters_of(entry).fetch_or(entry_removed_bit, std::memory_order_acq_rel);
  entry->removed_next = cache_header->removed_list;
  cache_header->removed_list = entry;
  cache_header->removed_count++;
}

void free_retired_entries() {
  if (cache_header->removed_list == nullptr) {
    return;
  }
  const uint64_t oldest = cache_header->holders != nullptr
                              ? oldest_reading(cache_header->holders)
                              : UINT64_MAX;
  // Read after oldest_reading: a lookup whose read it saw ended recorded its
  // hold before it ended, and the record is seen here. Collected only once
  // an entry passes the cheaper tests.
  std::optional<std::vector<const CacheEntry*>> recorded;
  CacheEntry** link = &cache_header->removed_list;
  while (CacheEntry* entry = *link) {
    const bool may_go =
        (load_counters(entry) & entry_use_mask) == 0 && entry->retired_at <= oldest;
    if (may_go && !recorded) {
      recorded = all_recorded_holds();
    }
    if (may_go && count_in(*recorded, entry) == 0) {
      *link = entry->removed_next;
      cache_header->removed_count--;
      free_owned_blocks(entry);
      arena_free_unlocked(cache_header->arena, entry);
    } else {
      link = &entry->removed_next;
    }
  }
}

uint32_t directory_hash(const char* key, size_t length) {
  // h = h * 33 + byte, four bytes a step: h * 33^4 + b0 * 33^3 + b1 * 33^2 +
  // b2 * 33 + b3, all modulo 2^32 as the byte-wise loop computes it. Bytes
  // are signed chars, as in the engine's string hash, whose low 32 bits this
  // is: a caller that has the engine's hash of the key need not hash again.
  const auto* p = reinterpret_cast<const signed char*>(key);
  uint32_t h = 5381;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    h = h * 1185921u + p[i] * 35937u + p[i + 1] * 1089u + p[i + 2] * 33u + p[i + 3];
  }
  for (; i < length; ++i) {
    h = h * 33 + p[i];
  }
  return h;
}

CacheEntry* cache_lookup(RequestHolds* holds, const char* key, const Stat32& stat,
                         int32_t* reloads_out, uint32_t new_ttl,
                         bool thread_check_mtime) {
  return cache_lookup_hashed(holds, key, directory_hash(key, std::strlen(key)), stat,
                             reloads_out, new_ttl, thread_check_mtime);
}

CacheEntry* cache_lookup_hashed(RequestHolds* holds, const char* key, uint32_t hash,
                                const Stat32& stat, int32_t* reloads_out,
                                uint32_t new_ttl, bool thread_check_mtime,
                                bool* version_checked, LookupMemo* memo) {
  CacheEntry** bucket = &cache_header->buckets[hash & bucket_mask];
  const bool check_version =
      thread_check_mtime && switch_on(cache_header->check_mtime_on);
  HolderSlot* slot = own_slot();
  CacheEntry* entry = nullptr;
  bool first = false;
  size_t place = RequestHolds::no_place;
  if (slot != nullptr) {
    // No allocation between a take and its record.
    const bool room = make_room_for_hold(cache_header->arena, slot);
    const Walk walk = walk_announced(slot, room, bucket, hash, key, stat, check_version,
                                     holds, new_ttl, &entry, &first, &place, memo);
    if (walk == Walk::absent) {
      return nullptr;
    }
    if (walk == Walk::taken) {
      if (version_checked != nullptr) {
        *version_checked = check_version;
      }
      return entry;
    }
    entry = nullptr;  // stale: retired under the locks below
  }
  {
    DirectoryLock lock;
    if (!lock.held()) {
      return nullptr;
    }
    CacheEntry* previous = nullptr;
    entry = *bucket;
    while (entry != nullptr && !same_key(entry, hash, key)) {
      previous = entry;
      entry = entry->next;
    }
    if (entry == nullptr) {
      return nullptr;
    }
    if (is_stale(entry, stat, check_version)) {
      *reloads_out = entry->reloads + 1;
      unlink_from_chain(bucket, previous, entry);
      retire_entry(entry);
      free_retired_entries();
      return nullptr;
    }
    // The slot's array grew before the walk, if it could.
    const bool recorded = slot != nullptr && has_room_for_hold(slot);
    first = take(entry, holds, new_ttl, &place, recorded);
    if (first) {
      hold_taken(holds, entry, slot, recorded, place);
    }
  }
  if (version_checked != nullptr) {
    *version_checked = check_version;
  }
  return entry;
}

bool record_own_hold(CacheEntry* entry) {
  own_recorded = nullptr;
  HolderSlot* slot = own_slot();
  if (slot == nullptr || !make_room_for_hold(cache_header->arena, slot)) {
    if (cache_header->holders != nullptr) {
      count_unrecorded_hold(cache_header->holders);
    }
    return false;
  }
  record_hold(slot, entry);
  own_recorded = entry;
  return true;
}

void forget_own_hold(CacheEntry* entry) {
  if (own_recorded == entry) {
    own_recorded = nullptr;
    if (HolderSlot* slot = current_slot_if_claimed()) {
      drop_hold(slot, entry);
    }
  }
}

void hold_own_entry(RequestHolds* holds, CacheEntry* entry) {
  if (entry->serial == 0) {
    forget_own_hold(entry);
    holds->add_unpublished(entry);
    return;
  }
  const bool recorded = own_recorded == entry;
  own_recorded = nullptr;
  holds->add(entry, recorded);
}

namespace {

// Under the directory's locks: the newest entry of `key` in the chain that
// starts at `head` (the one a lookup finds), or null.
const CacheEntry* find_in_chain(const CacheEntry* head, uint32_t hash, const char* key) {
  for (const CacheEntry* e = head; e != nullptr; e = e->next) {
    if (same_key(e, hash, key)) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace

bool cache_has_version(const char* key, const Stat32& stat, uint32_t layout) {
  const uint32_t hash = directory_hash(key, std::strlen(key));
  DirectoryLock lock(0);
  if (!lock.held()) {
    return false;
  }
  const CacheEntry* e =
      find_in_chain(cache_header->buckets[hash & bucket_mask], hash, key);
  return e != nullptr && e->layout == layout && entry_matches_file(*e, stat);
}

int cache_insert(CacheEntry* entry) {
  entry->hash = directory_hash(entry->key, std::strlen(entry->key));
  CacheEntry** bucket = &cache_header->buckets[entry->hash & bucket_mask];
  DirectoryLock lock;
  if (!lock.held()) {
    return 0;
  }
  // Another process stored this version of the file first: it stays.
  const CacheEntry* present = find_in_chain(*bucket, entry->hash, entry->key);
  if (present != nullptr && present->layout == entry->layout &&
      same_file_version(*present, *entry)) {
    return 2;
  }
  entry->serial = ++cache_header->last_serial;
  entry->next = *bucket;
  store_next(bucket, entry);  // publishes the entry's contents with it
  if (halfway_hook != nullptr) {
    halfway_hook(HalfwaySite::insert_link);
  }
  cache_header->cached_count++;
  CacheEntry* previous = entry;
  for (CacheEntry* older = entry->next; older != nullptr; older = older->next) {
    if (same_key(older, entry->hash, entry->key)) {
      unlink_from_chain(bucket, previous, older);
      entry->reloads += older->reloads;  // read by nobody until the locks go
      retire_entry(older);
      break;
    }
    previous = older;
  }
  // Also frees what an earlier sweep left to a lookup that was running then.
  free_retired_entries();
  return 1;
}

namespace {

// An entry that the prune examines with the locks released: its file data
// and key copied out, and what finds it again (its address and serial: a
// serial is never given twice in a segment).
struct PruneCandidate {
  CacheEntry* entry;
  uint64_t serial;
  uint32_t hash;
  uint32_t mtime;
  int32_t file_size;
  FileStamp stamp;
  std::string key;
};

// Under the directory's locks: retires `candidate`'s entry when it is still
// in the table as the prune saw it (a store or a purge in the meantime may
// have replaced it or taken it out already).
void retire_if_unchanged(const PruneCandidate& candidate) {
  CacheEntry** bucket = &cache_header->buckets[candidate.hash & bucket_mask];
  CacheEntry* previous = nullptr;
  for (CacheEntry* entry = *bucket; entry != nullptr;
       previous = entry, entry = entry->next) {
    if (entry == candidate.entry) {
      if (entry->serial == candidate.serial) {
        unlink_from_chain(bucket, previous, entry);
        retire_entry(entry);
      }
      return;
    }
  }
}

}  // namespace

void cache_prune(uint32_t now) {
  // Expired entries go at once. The others' files are examined with the
  // locks released, so that no stat (of a slow or hung file system) runs
  // while every process waits for the directory, and the locks are taken
  // again to retire those whose file changed or is gone.
  std::vector<PruneCandidate> candidates;
  {
    DirectoryLock lock;
    if (!lock.held()) {
      return;
    }
    store_last_prune(cache_header, now);
    const std::vector<const CacheEntry*> recorded = all_recorded_holds();
    for (CacheEntry*& head : cache_header->buckets) {
      CacheEntry* previous = nullptr;
      CacheEntry* entry = head;
      while (entry != nullptr) {
        CacheEntry* next = entry->next;
        const uint32_t ttl = load_ttl(entry);
        if (ttl != 0 && ttl < now && counted_holds_of(entry) <= 0 &&
            count_in(recorded, entry) == 0) {
          unlink_from_chain(&head, previous, entry);
          retire_entry(entry);
        } else {
          candidates.push_back(PruneCandidate{entry, entry->serial, entry->hash,
                                              entry->mtime, entry->file_size,
                                              entry->stamp, entry->key});
          previous = entry;
        }
        entry = next;
      }
    }
    free_retired_entries();
  }
  std::vector<const PruneCandidate*> changed;
  for (const PruneCandidate& candidate : candidates) {
    Stat32 st;
    if (directory_stat(candidate.key.c_str(), &st) != 0 ||
        !file_version_matches(candidate.mtime, candidate.file_size, candidate.stamp,
                              st)) {
      changed.push_back(&candidate);
    }
  }
  if (changed.empty()) {
    return;
  }
  DirectoryLock lock;
  if (!lock.held()) {
    return;
  }
  for (const PruneCandidate* candidate : changed) {
    retire_if_unchanged(*candidate);
  }
  free_retired_entries();
}

void* cache_alloc_with_prune(size_t size, uint32_t request_time) {
  const int32_t period = process_settings.shm_prune_period;
  if (period <= 0) {
    return nullptr;
  }
  // Signed 32-bit difference, as the times are 32-bit seconds.
  if (static_cast<int32_t>(request_time - load_last_prune(cache_header)) <= period) {
    return nullptr;
  }
  cache_prune(request_time);
  return arena_alloc(cache_header->arena, size);
}

namespace {

// Gives back the request's holds, newest first: a recorded one by dropping
// its record, a counted one by lowering its entry's count. True when an
// entry it held may now be free to go: it was the last counted holder of a
// removed entry, or it held recorded ones and some entry left the table
// since the previous release (holds->since()).
//
// The second test pairs with the freer, without any lock: the releaser
// drops its records, fences (seq_cst) and reads the generation; a
// retirement advances the generation, and its freer fences (oldest_reading)
// before it reads the records. Either the freer's fence comes first in the
// seq_cst order, and the releaser reads the advanced generation and frees
// what is left; or the releaser's does, and the freer sees the records
// dropped.
[[gnu::always_inline]] inline bool give_back(RequestHolds* holds, HolderSlot* slot) {
  bool last_of_removed = false;
  bool any_recorded = false;
  const auto& held = holds->held();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->recorded) {
      any_recorded = true;
      if (slot != nullptr) {
        drop_hold(slot, it->entry);
      }
      continue;
    }
    const uint64_t before =
        counters_of(it->entry).fetch_sub(1, std::memory_order_acq_rel);
    // `before` decides; the entry itself may be freed by a purge from here on.
    last_of_removed |=
        (before & (entry_removed_bit | entry_use_mask)) == (entry_removed_bit | 1);
  }
  if (any_recorded) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    last_of_removed |= generation().load(std::memory_order_relaxed) != holds->since();
  }
  return last_of_removed;
}

}  // namespace

void release_holds(RequestHolds* holds) {
  if (cache_header == nullptr) {
    holds->clear();
    return;
  }
  if (holds->empty()) {
    holds->set_since(generation().load(std::memory_order_relaxed));
    return;
  }
  if (give_back(holds, current_slot_if_claimed())) {
    DirectoryLock lock;
    if (lock.held()) {
      free_retired_entries();
    }
  }
  for (CacheEntry* block : holds->unpublished()) {
    // Ignores blocks outside the segment: one in request memory stays until
    // the request's memory goes.
    arena_free(cache_header->arena, block);
  }
  holds->clear();
  // For the next request's holds: read before any of its lookups, which
  // read the same variable, so coherence keeps it at or below theirs.
  holds->set_since(generation().load(std::memory_order_relaxed));
}

void hold_for_fork(RequestHolds* holds) {
  if (cache_header == nullptr) {
    return;
  }
  // Each entry is held by this request, so it cannot be freed before its
  // count is raised.
  for (const RequestHolds::Held& held : holds->held()) {
    counters_of(held.entry).fetch_add(1, std::memory_order_acq_rel);
  }
}

void adopt_holds_after_fork(RequestHolds* holds) {
  holds->count_all();
  holds->give_up_unpublished();  // the parent's to free
}

void unhold_after_failed_fork(RequestHolds* holds) {
  if (cache_header == nullptr) {
    return;
  }
  // The request still holds each entry, so none reaches its last hold here.
  for (const RequestHolds::Held& held : holds->held()) {
    counters_of(held.entry).fetch_sub(1, std::memory_order_acq_rel);
  }
}

void parent_after_fork(RequestHolds* holds) { holds->give_up_unpublished(); }

void forget_copied_holds(RequestHolds* holds) { holds->clear(); }

void give_back_holds(RequestHolds* holds) {
  if (cache_header == nullptr) {
    return;
  }
  // The pid from getpid: current_holder() reads /proc first after a fork.
  HolderSlot* slot = own.header == cache_header && own.pid == platform::current_pid()
                         ? own.slot
                         : nullptr;
  if (slot != nullptr) {
    end_reading(slot);
  }
  if (give_back(holds, slot)) {
    // The entries it was the last to hold stay on the removed list, unheld:
    // the next DirectoryLock taken, by any thread of any process, sees the
    // flag and frees them (free_retired_entries), so no lock is waited for
    // here.
    std::atomic_ref<uint32_t>(cache_header->removed_to_free)
        .store(1, std::memory_order_release);
  }
  holds->clear();  // keeps its memory: no allocator is called here
}

void leave_holder_slot(bool segment_gone) {
  HolderSlot* slot =
      segment_gone || cache_header == nullptr ? nullptr : current_slot_if_claimed();
  own = OwnSlot{};
  if (slot == nullptr) {
    return;
  }
  DirectoryLock lock;
  if (lock.held()) {
    release_holder_slot(cache_header->holders, cache_header->arena, slot);
    free_retired_entries();
  }
}

namespace {

// Whether `p` may be read as a record of `size` bytes of the heap: inside
// the segment and 8-byte aligned. Checks of a directory that a dead process
// may have left half-changed read nothing else.
bool in_heap(const void* p, size_t size) {
  const ShmArena* arena = cache_header->arena;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto start = reinterpret_cast<uintptr_t>(arena) + arena->first_block;
  const auto end = reinterpret_cast<uintptr_t>(arena) + arena->size;
  return at % 8 == 0 && at >= start && at < end && size <= end - at;
}

bool entry_in_heap(const CacheEntry* e) {
  return in_heap(e, sizeof(CacheEntry)) && e->size >= sizeof(CacheEntry) &&
         in_heap(e, e->size) &&
         std::memchr(e->key, '\0', e->size - offsetof(CacheEntry, key));
}

}  // namespace

const char* directory_check() {
  DirectoryLock lock;
  if (!lock.held()) {
    return "the directory's lock cannot be taken";
  }
  return directory_check_locked(true);
}

const char* directory_check_locked(bool quiescent) {
  assert(thread_holds_directory_locks());
  // The heap first: a directory walk trusts the entries' sizes.
  if (const char* heap = arena_check(cache_header->arena)) {
    return heap;
  }
  std::set<const CacheEntry*> seen;
  uint32_t cached = 0;
  for (uint32_t b = 0; b < cache_bucket_count; ++b) {
    for (const CacheEntry* e = cache_header->buckets[b]; e != nullptr; e = e->next) {
      if (!entry_in_heap(e)) {
        return "a chain leads outside the heap";
      }
      if (!seen.insert(e).second) {
        return "an entry is reachable twice";
      }
      if (e->removed != 0 || (load_counters(e) & entry_removed_bit) != 0) {
        return "an entry in a chain is marked removed";
      }
      if (e->hash != directory_hash(e->key, std::strlen(e->key)) ||
          (e->hash & bucket_mask) != b) {
        return "an entry is in the wrong bucket or has the wrong hash";
      }
      ++cached;
    }
  }
  if (cached != cache_header->cached_count) {
    return "cached_count differs from the chains";
  }
  uint32_t removed = 0;
  for (const CacheEntry* e = cache_header->removed_list; e != nullptr;
       e = e->removed_next) {
    if (!entry_in_heap(e)) {
      return "the removed list leads outside the heap";
    }
    if (!seen.insert(e).second) {
      return "an entry is reachable twice";
    }
    if (e->removed != 1 || (load_counters(e) & entry_removed_bit) == 0) {
      return "an entry on the removed list is not marked removed";
    }
    if (e->retired_at == 0 || e->retired_at > cache_header->generation) {
      return "a removed entry's generation is not one the directory has passed";
    }
    ++removed;
  }
  if (removed != cache_header->removed_count) {
    return "removed_count differs from the removed list";
  }
  if (HolderTable* table = cache_header->holders) {
    uint32_t owned = 0;
    HolderSlot* slots = holder_slots(table);
    for (uint32_t i = 0; i < table->slot_count; ++i) {
      if (slots[i].pid == 0) {
        continue;
      }
      ++owned;
      const uint32_t n = std::atomic_ref<uint32_t>(slots[i].hold_count).load();
      if (quiescent && n > slots[i].capacity) {
        return "a holder slot records more holds than it has room for";
      }
      CacheEntry** holds =
          std::atomic_ref<CacheEntry**>(slots[i].holds).load(std::memory_order_acquire);
      if (n > 0 && !in_heap(holds, n * sizeof(CacheEntry*))) {
        return "a holder slot's records lie outside the heap";
      }
      // A store records its hold of an entry before it publishes it.
      for (uint32_t j = 0; j < n && quiescent; ++j) {
        if (seen.count(hold_record(&slots[i], j).load()) == 0) {
          return "a holder slot names an entry that is neither cached nor removed";
        }
      }
    }
    if (owned != table->used) {
      return "the holder table's count differs from its slots";
    }
  }
  if (const SharedStringTable* strings = cache_header->strings) {
    if (const char* broken = shared_string_table_check(strings, cache_header->arena)) {
      return broken;
    }
  }
  return nullptr;
}

}  // namespace lf
