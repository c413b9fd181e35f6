/*
 * Empties, purges, lists and counts the shared cache directory. Each function keeps a
 * DirectoryLock on its stack while it works, and all but the counter reading give up when the lock
 * is not held. Clearing unlinks and retires the entries of each bucket before it frees what it
 * can, while purging first drops the holds of dead processes. The listings copy entries into rows,
 * so callers can use them after the lock is gone.
 */
#include "admin/cache_admin.h"

#include "cache/cache_entry.h"
#include "cache/cache_header.h"
#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "cache/entry_counters.h"
#include "cache/holder_table.h"
#include "shm/allocator.h"

namespace lf {
namespace {

// `recorded`: every holder slot's records (all_recorded_holds), for the use
// count.
ScriptRow row_of(const CacheEntry* entry, const std::vector<const CacheEntry*>& recorded) {
  // Loaded once so that both figures below come from the same value: hits are its upper 32 bits,
  // and the use count is its masked bits plus the holds recorded for this entry.
  const uint64_t counters = load_counters(entry);
  return ScriptRow{entry->key,
                   entry->mtime,
                   entry->ts,
                   load_ttl(entry),
                   entry->size,
                   entry->reloads,
                   static_cast<int32_t>(counters & entry_use_mask) +
                       count_in(recorded, entry),
                   static_cast<int32_t>(counters >> 32)};
}

}  // namespace

int cache_clear() {
  DirectoryLock lock;
  if (!lock.held()) {
    return 0;
  }
  for (CacheEntry*& head : cache_header->buckets) {
    CacheEntry* entry = head;
    store_next(&head, nullptr);  // unlinked before retire_entry advances the generation
    while (entry != nullptr) {
      cache_header->cached_count--;
      retire_entry(entry);  // keeps `next` for lookups still walking the chain
      entry = entry->next;
    }
  }
  free_retired_entries();
  return 1;
}

PurgeResult cache_purge(HolderAliveFunction alive) {
  PurgeResult result{};
  DirectoryLock lock;
  if (!lock.held()) {
    return result;
  }
  result.locked = 1;
  // Must come before the freeing: an entry held only by a dead process can go only once that hold
  // is given back.
  if (cache_header->holders != nullptr) {
    result.holds_given_back =
        reap_dead_holders(cache_header->holders, cache_header->arena, alive);
  }
  const uint32_t before = cache_header->removed_count;
  free_retired_entries();
  result.kept = cache_header->removed_count;
  // With 5 removed entries before and 2 left, 3 were freed; both counts are read under the same
  // lock.
  result.freed = before - result.kept;
  return result;
}

int list_cached_scripts(std::vector<ScriptRow>* rows) {
  DirectoryLock lock(0);
  if (!lock.held()) {
    return 0;
  }
  rows->reserve(cache_header->cached_count);
  // Collected once, under the same lock as the walk, and searched again for each row.
  const std::vector<const CacheEntry*> recorded = all_recorded_holds();
  for (const CacheEntry* head : cache_header->buckets) {
    for (const CacheEntry* entry = head; entry != nullptr; entry = entry->next) {
      rows->push_back(row_of(entry, recorded));
    }
  }
  return 1;
}

int list_removed_scripts(std::vector<ScriptRow>* rows) {
  DirectoryLock lock(0);
  if (!lock.held()) {
    return 0;
  }
  rows->reserve(cache_header->removed_count);
  const std::vector<const CacheEntry*> recorded = all_recorded_holds();
  for (const CacheEntry* entry = cache_header->removed_list; entry != nullptr;
       entry = entry->removed_next) {
    rows->push_back(row_of(entry, recorded));
  }
  return 1;
}

CacheCounters read_cache_counters() {
  CacheCounters counters{};
  counters.available = arena_available(cache_header->arena);
  DirectoryLock lock(0);
  counters.memory_size = cache_header->memory_size;
  counters.cached_count = cache_header->cached_count;
  counters.removed_count = cache_header->removed_count;
  return counters;
}

}  // namespace lf
