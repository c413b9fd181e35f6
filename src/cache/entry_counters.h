// Atomic access to the fields of a published CacheEntry that change while
// other processes read it: the counters word (use count, removed bit, hits)
// and the ttl. Host-independent.
#pragma once

#include <atomic>
#include <cstdint>

#include "cache/cache_entry.h"

namespace lf {

constexpr uint64_t entry_removed_bit = uint64_t{1} << 31;
constexpr uint64_t entry_use_mask = entry_removed_bit - 1;
constexpr uint64_t entry_one_hit = uint64_t{1} << 32;

inline std::atomic_ref<uint64_t> counters_of(CacheEntry* entry) {
  return std::atomic_ref<uint64_t>(entry->counters);
}

inline uint64_t load_counters(const CacheEntry* entry) {
  return std::atomic_ref<uint64_t>(const_cast<CacheEntry*>(entry)->counters)
      .load(std::memory_order_acquire);
}

// Holds of the entry that no holder slot records (holder_table.h): those
// of a holder without a slot or without room in it. The entry's use count
// is this plus the holder slots' records of it (entry_holds, directory.h).
inline int32_t counted_holds_of(const CacheEntry* entry) {
  return static_cast<int32_t>(load_counters(entry) & entry_use_mask);
}

inline int32_t hits_of(const CacheEntry* entry) {
  return static_cast<int32_t>(load_counters(entry) >> 32);
}

// Sets the counters of an entry nobody else sees yet.
inline void set_counters(CacheEntry* entry, uint32_t hits, uint32_t use_count) {
  entry->counters = (uint64_t{hits} << 32) | use_count;
}

inline uint32_t load_ttl(const CacheEntry* entry) {
  return std::atomic_ref<uint32_t>(const_cast<CacheEntry*>(entry)->ttl)
      .load(std::memory_order_relaxed);
}

// Racing hits store nearly the same value; the last one stays.
inline void store_ttl(CacheEntry* entry, uint32_t ttl) {
  std::atomic_ref<uint32_t> field(entry->ttl);
  if (field.load(std::memory_order_relaxed) != ttl) {
    field.store(ttl, std::memory_order_relaxed);
  }
}

inline CacheEntry* load_next(CacheEntry* const* link) {
  return std::atomic_ref<CacheEntry*>(*const_cast<CacheEntry**>(link))
      .load(std::memory_order_acquire);
}

// Publishes `value` in a chain link: everything written to the entry it
// names before this store is seen by a lookup that loads the link.
inline void store_next(CacheEntry** link, CacheEntry* value) {
  std::atomic_ref<CacheEntry*>(*link).store(value, std::memory_order_release);
}

}  // namespace lf
