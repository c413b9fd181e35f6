#include "cache/directory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "cache/holder_table.h"
#include "shell/process_settings.h"
#include "shm/allocator.h"

namespace lf {

RequestAllocator request_allocator = {std::malloc, std::free};
StatFunction directory_stat = platform::stat32;

namespace {

constexpr uint32_t bucket_mask = cache_bucket_count - 1;

void free_entry(CacheEntry* entry) { arena_free_unlocked(cache_header->arena, entry); }

}  // namespace

void retire_entry(CacheEntry* entry) {
  if (entry->use_count > 0) {
    entry->removed = 1;
    entry->next = cache_header->removed_list;
    cache_header->removed_list = entry;
    cache_header->removed_count++;
  } else {
    free_entry(entry);
  }
}

namespace {

// Unlinks `entry` whose predecessor in its chain is `previous` (null: head).
void unlink_from_chain(CacheEntry** bucket, CacheEntry* previous, CacheEntry* entry) {
  if (previous == nullptr) {
    *bucket = entry->next;
  } else {
    previous->next = entry->next;
  }
  cache_header->cached_count--;
}

bool same_key(const CacheEntry* entry, uint32_t hash, const char* key) {
  return entry->hash == hash && std::strcmp(entry->key, key) == 0;
}

}  // namespace

uint32_t directory_hash(const char* key, size_t length) {
  // h = h * 33 + byte, four bytes a step: h * 33^4 + b0 * 33^3 + b1 * 33^2 +
  // b2 * 33 + b3, all modulo 2^32 as the byte-wise loop computes it.
  const auto* p = reinterpret_cast<const unsigned char*>(key);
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

uint32_t entry_ttl(uint32_t request_time) {
  return process_settings.shm_ttl > 0
             ? request_time + static_cast<uint32_t>(process_settings.shm_ttl)
             : 0;
}

CacheEntry* cache_lookup(const char* key, const Stat32& stat, int32_t* reloads_out,
                         uint32_t new_ttl, bool thread_check_mtime) {
  const uint32_t hash = directory_hash(key, std::strlen(key));
  CacheEntry** bucket = &cache_header->buckets[hash & bucket_mask];
  DirectoryLock lock;
  if (!lock.held()) {
    return nullptr;
  }
  CacheEntry* previous = nullptr;
  CacheEntry* entry = *bucket;
  while (entry != nullptr && !same_key(entry, hash, key)) {
    previous = entry;
    entry = entry->next;
  }
  if (entry == nullptr) {
    return nullptr;
  }
  if (thread_check_mtime && cache_header->check_mtime_on &&
      (stat.mtime != entry->mtime || stat.size != entry->file_size)) {
    *reloads_out = entry->reloads + 1;
    unlink_from_chain(bucket, previous, entry);
    retire_entry(entry);
    return nullptr;
  }
  entry->hits++;
  entry->use_count++;
  entry->ttl = new_ttl;
  if (cache_header->holders != nullptr) {
    record_hold(cache_header->holders, entry, current_holder());
  }
  return entry;
}

int cache_insert(CacheEntry* entry) {
  entry->hash = directory_hash(entry->key, std::strlen(entry->key));
  CacheEntry** bucket = &cache_header->buckets[entry->hash & bucket_mask];
  DirectoryLock lock;
  if (!lock.held()) {
    return 0;
  }
  entry->serial = ++cache_header->last_serial;
  entry->next = *bucket;
  *bucket = entry;
  cache_header->cached_count++;
  CacheEntry* previous = entry;
  for (CacheEntry* older = entry->next; older != nullptr; older = older->next) {
    if (same_key(older, entry->hash, entry->key)) {
      unlink_from_chain(bucket, previous, older);
      entry->reloads += older->reloads;
      retire_entry(older);
      break;
    }
    previous = older;
  }
  return 1;
}

void cache_prune(uint32_t now) {
  DirectoryLock lock;
  if (!lock.held()) {
    return;
  }
  cache_header->last_prune = now;
  for (CacheEntry*& head : cache_header->buckets) {
    CacheEntry* previous = nullptr;
    CacheEntry* entry = head;
    while (entry != nullptr) {
      CacheEntry* next = entry->next;
      bool goes = entry->ttl != 0 && entry->ttl < now && entry->use_count <= 0;
      if (!goes) {
        Stat32 st;
        goes = directory_stat(entry->key, &st) != 0 || st.mtime != entry->mtime ||
               st.size != entry->file_size;
      }
      if (goes) {
        unlink_from_chain(&head, previous, entry);
        retire_entry(entry);
      } else {
        previous = entry;
      }
      entry = next;
    }
  }
}

void* cache_alloc_with_prune(size_t size, uint32_t request_time) {
  const int32_t period = process_settings.shm_prune_period;
  if (period <= 0) {
    return nullptr;
  }
  // Signed 32-bit difference, as the times are 32-bit seconds.
  if (static_cast<int32_t>(request_time - cache_header->last_prune) <= period) {
    return nullptr;
  }
  cache_prune(request_time);
  return arena_alloc(cache_header->arena, size);
}

int remember_used_entry(UsedEntry** list, CacheEntry* entry) {
  auto* node = static_cast<UsedEntry*>(request_allocator.allocate(sizeof(UsedEntry)));
  if (node == nullptr) {
    return 0;
  }
  node->entry = entry;
  node->next = *list;
  *list = node;
  return 1;
}

void give_back_used_entries(UsedEntry* list) {
  if (cache_header != nullptr && list != nullptr) {
    DirectoryLock lock;
    if (lock.held()) {
      const HolderId self = current_holder();
      for (UsedEntry* node = list; node != nullptr; node = node->next) {
        CacheEntry* entry = node->entry;
        entry->use_count--;
        if (cache_header->holders != nullptr) {
          drop_hold(cache_header->holders, entry, self);
        }
        if (entry->removed != 1 || entry->use_count > 0) {
          continue;
        }
        CacheEntry* previous = nullptr;
        CacheEntry* listed = cache_header->removed_list;
        while (listed != nullptr && listed != entry) {
          previous = listed;
          listed = listed->next;
        }
        if (listed == nullptr) {
          continue;  // not on the removed list: held in request memory
        }
        if (previous == nullptr) {
          cache_header->removed_list = entry->next;
        } else {
          previous->next = entry->next;
        }
        cache_header->removed_count--;
        free_entry(entry);
        node->entry = nullptr;
      }
    }
  }
}

void release_used_entries(UsedEntry** list) {
  give_back_used_entries(*list);
  UsedEntry* node = *list;
  while (node != nullptr) {
    UsedEntry* next = node->next;
    if (cache_header != nullptr && node->entry != nullptr && node->entry->use_count < 0) {
      // Ignores blocks outside the segment, so an entry in request memory
      // stays until the request's memory goes.
      arena_free(cache_header->arena, node->entry);
    }
    request_allocator.release(node);
    node = next;
  }
  *list = nullptr;
}

const char* directory_check() {
  DirectoryLock lock;
  if (!lock.held()) {
    return "the directory's lock cannot be taken";
  }
  std::set<const CacheEntry*> seen;
  uint32_t cached = 0;
  for (uint32_t b = 0; b < cache_bucket_count; ++b) {
    for (const CacheEntry* e = cache_header->buckets[b]; e != nullptr; e = e->next) {
      if (!seen.insert(e).second) {
        return "an entry is reachable twice";
      }
      if (e->removed != 0) {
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
  for (const CacheEntry* e = cache_header->removed_list; e != nullptr; e = e->next) {
    if (!seen.insert(e).second) {
      return "an entry is reachable twice";
    }
    if (e->removed != 1) {
      return "an entry on the removed list is not marked removed";
    }
    ++removed;
  }
  if (removed != cache_header->removed_count) {
    return "removed_count differs from the removed list";
  }
  if (HolderTable* table = cache_header->holders) {
    std::map<const CacheEntry*, int64_t> recorded;
    uint32_t used = 0;
    const HolderSlot* slots = holder_slots(table);
    for (uint32_t i = 0; i < table->slot_count; ++i) {
      if (slots[i].entry == nullptr) {
        continue;
      }
      ++used;
      if (slots[i].count <= 0) {
        return "a holder slot counts no hold";
      }
      if (seen.count(slots[i].entry) == 0) {
        return "a holder slot names an entry that is neither cached nor removed";
      }
      recorded[slots[i].entry] += slots[i].count;
    }
    if (used != table->used) {
      return "the holder table's count differs from its slots";
    }
    for (const auto& [entry, holds] : recorded) {
      if (holds > entry->use_count) {
        return "an entry has more recorded holds than its use_count";
      }
    }
  }
  return arena_check(cache_header->arena);
}

}  // namespace lf
