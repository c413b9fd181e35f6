// The cache directory in the shared segment: 512 buckets of CacheEntry
// chains keyed by the script's full path, the removed list of entries that
// left the table while requests still hold them, and each request's list of
// held entries.
//
// Every operation that reads or changes the chains, the removed list, the
// counters or an entry's changeable fields takes cache_mutex and then the
// segment's cross-process lock, and releases them in reverse. When the
// cross-process lock cannot be taken, nothing shared is touched: a lookup
// misses, an insert does not publish (the caller keeps its block), a prune
// and a release do nothing (held entries then stay held).
//
// Host-independent: per-request values (the thread's check switch, the
// request's time, its held list) come in as arguments; files are examined
// through `directory_stat`, request memory comes from `request_allocator`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_entry.h"
#include "platform/stat32.h"

namespace lf {

// One held entry of a request; newest first.
struct UsedEntry {
  UsedEntry* next;
  CacheEntry* entry;  // null once the release freed it
};

// Where a request's UsedEntry nodes come from; the engine sets its request
// allocator, the default is the process heap.
struct RequestAllocator {
  void* (*allocate)(size_t);
  void (*release)(void*);
};
extern RequestAllocator request_allocator;

// How the prune examines script files; the platform's stat32 by default.
extern StatFunction directory_stat;

// The 32-bit DJBX33A hash of a key's characters (start 5381, h = h*33 + c).
uint32_t directory_hash(const char* key, size_t length);

// Looks `key` up. A hit not found stale gets hits + 1, use_count + 1 and
// ttl = new_ttl, and is returned held by the caller. With the thread's check
// switch and the shared one both on, an entry whose mtime or size differs
// from `stat` is retired instead, *reloads_out is set to its reloads + 1,
// and null is returned. Null also when absent or the lock fails.
CacheEntry* cache_lookup(const char* key, const Stat32& stat, int32_t* reloads_out,
                         uint32_t new_ttl, bool thread_check_mtime);

// Publishes a filled entry (its key set; its hash is computed here) at the
// head of its chain, retiring at most one older entry of the same key, whose
// reloads are added to the new one's. 1 when published, 0 when the lock
// failed (the caller still owns the block).
int cache_insert(CacheEntry* entry);

// An entry that left the table: onto the removed list while a request holds
// it, else freed at once. The caller holds the directory's locks and has
// unlinked it (its cached_count is the caller's to lower).
void retire_entry(CacheEntry* entry);

// Retires every entry that expired (ttl set and below `now`) and is not held,
// and every entry whose file changed or is gone; last_prune becomes `now`.
void cache_prune(uint32_t now);

// The second attempt after an allocation failed: when shm_prune_period is
// above 0 and more than that many seconds passed since the last prune,
// prunes at `request_time` and allocates again. Otherwise null.
void* cache_alloc_with_prune(size_t size, uint32_t request_time);

// Puts a held entry at the front of a request's list. 1, or 0 when no node
// could be allocated (the entry is then not remembered).
int remember_used_entry(UsedEntry** list, CacheEntry* entry);

// The shared half of release_used_entries: lowers the use counts and frees
// removed entries that nobody holds any more (their nodes' `entry` become
// null), but frees no node and leaves the list as it is. For the crash
// handler, which must not call the request allocator.
void give_back_used_entries(UsedEntry* list);

// Gives back every entry the request holds and empties its list; frees the
// entries that left the table and have no other holder. Takes no lock when
// the list is empty.
void release_used_entries(UsedEntry** list);

// The time-to-live an entry gets when stored, loaded or hit.
uint32_t entry_ttl(uint32_t request_time);

// Checks the directory's invariants under its locks: the counters match the
// chains and the removed list, every entry sits in the right bucket with the
// right hash, none is reachable twice, and the heap is sound. Null when all
// hold, else the first problem.
const char* directory_check();

}  // namespace lf
