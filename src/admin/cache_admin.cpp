#include "admin/cache_admin.h"

#include "cache/cache_entry.h"
#include "cache/cache_header.h"
#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "shm/allocator.h"

namespace lf {
namespace {

ScriptRow row_of(const CacheEntry* entry) {
  return ScriptRow{entry->key,   entry->mtime,   entry->ts,        entry->ttl,
                   entry->size,  entry->reloads, entry->use_count, entry->hits};
}

}  // namespace

int cache_clear() {
  DirectoryLock lock;
  if (!lock.held()) {
    return 0;
  }
  for (CacheEntry*& head : cache_header->buckets) {
    CacheEntry* entry = head;
    while (entry != nullptr) {
      CacheEntry* next = entry->next;
      cache_header->cached_count--;
      retire_entry(entry);
      entry = next;
    }
    head = nullptr;
  }
  return 1;
}

PurgeResult cache_purge(HolderAliveFunction alive) {
  PurgeResult result{};
  DirectoryLock lock;
  if (!lock.held()) {
    return result;
  }
  result.locked = 1;
  if (cache_header->holders != nullptr) {
    result.holds_given_back = reap_dead_holders(cache_header->holders, alive);
  }
  CacheEntry** link = &cache_header->removed_list;
  while (CacheEntry* entry = *link) {
    if (entry->use_count > 0) {
      link = &entry->next;
      result.kept++;
      continue;
    }
    *link = entry->next;
    arena_free_unlocked(cache_header->arena, entry);
    result.freed++;
  }
  cache_header->removed_count = result.kept;
  return result;
}

int list_cached_scripts(std::vector<ScriptRow>* rows) {
  DirectoryLock lock(0);
  if (!lock.held()) {
    return 0;
  }
  rows->reserve(cache_header->cached_count);
  for (const CacheEntry* head : cache_header->buckets) {
    for (const CacheEntry* entry = head; entry != nullptr; entry = entry->next) {
      rows->push_back(row_of(entry));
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
  for (const CacheEntry* entry = cache_header->removed_list; entry != nullptr;
       entry = entry->next) {
    rows->push_back(row_of(entry));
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
