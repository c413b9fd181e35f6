// The cache directory in the shared segment: 512 buckets of CacheEntry
// chains keyed by the script's full path, and the removed list of entries
// that left the table while requests still hold them (or while a lookup may
// still be reading them).
//
// Every change to the chains, the removed list or the directory's counts
// takes cache_mutex and then the segment's cross-process lock, and releases
// them in reverse. A hit takes neither: it walks the chain with acquire
// loads inside an announced read (holder_table.h), or takes the entry its
// caller's memo of the key names while no entry has left the table since,
// counts the hit with one atomic operation on the entry's counters, and
// records its hold in its own holder slot (holder_table.h). A request's
// release drops its records and takes the locks only when some entry left
// the table since the thread's previous release, to free what it was the
// last to hold (the crash handler's give-back takes none and leaves that
// to the next DirectoryLock). A stale entry, and a process without a
// holder slot, go through the locks. When the cross-process lock cannot be taken, nothing
// shared is changed: a locked lookup misses, an insert does not publish (the
// caller keeps its block), a prune does nothing, and a release leaves the
// entries it was the last to hold on the removed list for a purge.
//
// Host-independent: per-request values (the thread's check switch, the
// request's time, its holds) come in as arguments; files are examined
// through `directory_stat`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache/cache_entry.h"
#include "cache/request_holds.h"
#include "base/process_settings.h"
#include "platform/stat32.h"

namespace lf {

struct CacheHeader;

// How the prune examines script files; the platform's stat32 by default.
extern StatFunction directory_stat;

// The 32-bit DJBX33A hash of a key's characters (start 5381, h = h*33 + c,
// c a signed char): the low 32 bits of the engine's string hash.
uint32_t directory_hash(const char* key, size_t length);

// Looks `key` up for the request `holds`. A hit not found stale gets hits +
// 1 and ttl = new_ttl, and is returned held by the request (its hold
// recorded the first time the request takes it). With the thread's check
// switch and the shared one both on, an entry whose mtime or size differs
// from `stat` is retired instead, *reloads_out is set to its reloads + 1,
// and null is returned. Null also when absent or the lock fails.
CacheEntry* cache_lookup(RequestHolds* holds, const char* key, const Stat32& stat,
                         int32_t* reloads_out, uint32_t new_ttl, bool thread_check_mtime);

// What a process remembers of its last lock-free lookup of one key: the
// entry it found and the directory generation the lookup announced. While
// the generation has not moved no entry has left the table, so the entry is
// still the key's and a lookup takes it without walking its chain. Kept by
// the caller, one per key (zero-initialised: nothing remembered).
struct LookupMemo {
  const CacheHeader* header;
  CacheEntry* entry;
  uint64_t generation;
};

// The same, for a caller that has the key's directory_hash already. An entry
// returned sets *version_checked (unless null): whether it was compared with
// `stat` (both check switches on) and found to be made from that version of
// the file. `memo`, unless null, is this key's and is read and updated.
CacheEntry* cache_lookup_hashed(RequestHolds* holds, const char* key, uint32_t hash,
                                const Stat32& stat, int32_t* reloads_out,
                                uint32_t new_ttl, bool thread_check_mtime,
                                bool* version_checked = nullptr,
                                LookupMemo* memo = nullptr);

// A store's hold of the entry it is about to publish: recorded in the
// thread's holder slot before the entry can be found (true), or, when there
// is no slot or no room, to be counted: the caller then sets a counted hold
// of 1 in the entry's counters. Call without the directory's locks.
bool record_own_hold(CacheEntry* entry);
// The entry was not published after all: its record, if any, is dropped.
void forget_own_hold(CacheEntry* entry);

// The request holds `entry`, which it published itself after
// record_own_hold; or, when `entry` was not published (serial 0), a block
// that goes when the request ends.
void hold_own_entry(RequestHolds* holds, CacheEntry* entry);

// The requests holding `entry`: its counted holds and every holder slot's
// records of it. Under the directory's locks.
int32_t entry_holds(const CacheEntry* entry);
// Every holder slot's records, sorted (see recorded_holds). Under the
// directory's locks.
std::vector<const CacheEntry*> all_recorded_holds();

// Publishes a filled entry (its key set; its hash is computed here) at the
// head of its chain, retiring at most one older entry of the same key, whose
// reloads are added to the new one's. 1 when published; 2 when the table
// holds an entry made from the same version of the file for the same layout
// already (another process stored it first), which stays; 0 when the lock
// failed. On 0 and 2 the caller still owns the block.
int cache_insert(CacheEntry* entry);

// Whether the table holds an entry for `key` made from the version of the
// file that `stat` describes, for block layout `layout`: a compile that
// finds one need not store. Takes the directory's locks.
bool cache_has_version(const char* key, const Stat32& stat, uint32_t layout);

// Under the directory's locks, for an entry the caller has unlinked from
// its chain (and taken off cached_count): advances the generation, marks the
// entry removed and puts it on the removed list. free_retired_entries frees
// it once nobody holds or reads it.
void retire_entry(CacheEntry* entry);

// Under the directory's locks: frees every removed entry that no request
// holds and no running lookup can still be reading.
void free_retired_entries();

// Retires every entry that expired (ttl set and below `now`) and is not held,
// and every entry whose file changed or is gone; last_prune becomes `now`.
// Files are examined through directory_stat with the locks released.
void cache_prune(uint32_t now);

// The second attempt after an allocation failed: when shm_prune_period is
// above 0 and more than that many seconds passed since the last prune,
// prunes at `request_time` and allocates again. Otherwise null.
void* cache_alloc_with_prune(size_t size, uint32_t request_time);

// Gives back everything the request holds and empties it; frees the
// removed entries it was the last to hold. Takes no lock unless some
// entry left the table since the thread's previous release (or it was the
// last counted holder of a removed one).
void release_holds(RequestHolds* holds);

// A fork while a request runs. A child that goes on running the request
// (pcntl_fork's) goes on with the entries it holds: before the fork,
// hold_for_fork gives each of them one counted hold more, which the child's
// copy of the holds owns once adopt_holds_after_fork has made them all
// counted ones (the parent's slot records are not the child's); the child
// gives them back at its request end. After a fork that failed, the parent
// takes them back (unhold_after_failed_fork); after one that worked, it
// leaves the request's unpublished blocks unfreed, as the child may still
// run from them (parent_after_fork). The child of any other fork (one that
// goes on to exec a program, as proc_open's does) forgets the holds it
// copied without giving any back (forget_copied_holds).
void hold_for_fork(RequestHolds* holds);
void adopt_holds_after_fork(RequestHolds* holds);
void unhold_after_failed_fork(RequestHolds* holds);
void parent_after_fork(RequestHolds* holds);
void forget_copied_holds(RequestHolds* holds);

// For the crash handler, which may take no lock and call no allocator: ends
// a lookup of this thread that the fault may have interrupted and gives
// back the request's holds, with atomic operations only. The removed
// entries it may have been the last to hold are freed by the next
// DirectoryLock taken (CacheHeader::removed_to_free). Unpublished blocks
// stay (a segment's ones are freed by nobody; the process ends).
void give_back_holds(RequestHolds* holds);

// The calling thread gives up its holder slot (its engine shuts down), or
// forgets it without touching the segment (`segment_gone`: the segment was
// torn down).
void leave_holder_slot(bool segment_gone);

// Called inside a lock-free lookup between finding an entry and taking it,
// when set: lets tests widen the window in which a retirement may race.
extern void (*lookup_window_hook)();

// The time-to-live an entry gets when stored, loaded or hit.
inline uint32_t entry_ttl(uint32_t request_time) {
  return process_settings.shm_ttl > 0
             ? request_time + static_cast<uint32_t>(process_settings.shm_ttl)
             : 0;
}

// Checks the directory's invariants under its locks: the counters match the
// chains and the removed list, every entry sits in the right bucket with the
// right hash, none is reachable twice, every slot's records name entries
// of the directory, and the heap is sound. Null when all hold, else the
// first problem.
const char* directory_check();

// The same checks by a caller that holds the locks. With `quiescent` false
// (holders may be running), the comparisons that a running holder's
// lock-free steps can upset for a moment (its record count against its
// array's room, and a store's record of the entry it is about to publish)
// are left out. Reads only what lies inside the heap.
const char* directory_check_locked(bool quiescent);

}  // namespace lf
