// PHP functions that only the test build of the extension has: they show the
// shared segment to scripts, so that tests see what every process maps.
//
//   lanternforge_test_segment(): array with the root record's address, the
//     arena's base and size, the creator's pid, this process's pid, and the
//     free bytes; null when this process has no segment.
//   lanternforge_test_store(int value): allocates 8 bytes in the segment,
//     stores value there and returns the address.
//   lanternforge_test_load(int address): the value stored at an address that
//     lanternforge_test_store returned (in any process), or null when the
//     address does not lie inside the segment's heap.
//   lanternforge_test_cached_keys(): the keys of the entries in the cache
//     directory's table, sorted; null when this process has no segment.

extern "C" {
#include "php.h"
}

#include <algorithm>
#include <string>
#include <vector>

#include "cache/cache_entry.h"
#include "cache/cache_header.h"
#include "shm/allocator.h"

namespace {

bool in_heap(const lf::ShmArena* arena, uintptr_t address) {
  const auto start = reinterpret_cast<uintptr_t>(arena);
  return address >= start + arena->first_block + sizeof(lf::ShmBlock) &&
         address + sizeof(zend_long) <= start + arena->size && address % 8 == 0;
}

PHP_FUNCTION(lanternforge_test_segment) {
  ZEND_PARSE_PARAMETERS_NONE();
  lf::CacheHeader* header = lf::cache_header;
  if (header == nullptr) {
    RETURN_NULL();
  }
  array_init(return_value);
  add_assoc_long(return_value, "header", static_cast<zend_long>(reinterpret_cast<uintptr_t>(header)));
  add_assoc_long(return_value, "base",
                 static_cast<zend_long>(reinterpret_cast<uintptr_t>(header->arena->base_address)));
  add_assoc_long(return_value, "size", header->arena->size);
  add_assoc_long(return_value, "owner_pid", header->owner_pid);
  add_assoc_long(return_value, "pid", getpid());
  add_assoc_long(return_value, "memory_size", header->memory_size);
  add_assoc_long(return_value, "available", lf::arena_available(header->arena));
}

PHP_FUNCTION(lanternforge_test_store) {
  zend_long value;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_LONG(value)
  ZEND_PARSE_PARAMETERS_END();
  if (lf::cache_header == nullptr) {
    RETURN_NULL();
  }
  auto* slot = static_cast<zend_long*>(lf::arena_alloc(lf::cache_header->arena, sizeof value));
  if (slot == nullptr) {
    RETURN_NULL();
  }
  *slot = value;
  RETURN_LONG(static_cast<zend_long>(reinterpret_cast<uintptr_t>(slot)));
}

PHP_FUNCTION(lanternforge_test_load) {
  zend_long address;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_LONG(address)
  ZEND_PARSE_PARAMETERS_END();
  const auto at = static_cast<uintptr_t>(address);
  if (lf::cache_header == nullptr || !in_heap(lf::cache_header->arena, at)) {
    RETURN_NULL();
  }
  RETURN_LONG(*reinterpret_cast<const zend_long*>(at));
}

PHP_FUNCTION(lanternforge_test_cached_keys) {
  ZEND_PARSE_PARAMETERS_NONE();
  lf::CacheHeader* header = lf::cache_header;
  if (header == nullptr) {
    RETURN_NULL();
  }
  std::vector<std::string> keys;
  if (lf::cache_mutex != nullptr) {
    lf::cache_mutex->lock();
  }
  if (lf::arena_lock(header->arena, 0) == 1) {
    for (const lf::CacheEntry* bucket : header->buckets) {
      for (const lf::CacheEntry* e = bucket; e != nullptr; e = e->next) {
        keys.emplace_back(e->key);
      }
    }
    lf::arena_unlock(header->arena);
  }
  if (lf::cache_mutex != nullptr) {
    lf::cache_mutex->unlock();
  }
  std::sort(keys.begin(), keys.end());
  array_init(return_value);
  for (const std::string& key : keys) {
    add_next_index_stringl(return_value, key.data(), key.size());
  }
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_one, 0, 0, 1)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

}  // namespace

extern const zend_function_entry lanternforge_test_functions[] = {
    PHP_FE(lanternforge_test_segment, arginfo_none)
    PHP_FE(lanternforge_test_store, arginfo_one)
    PHP_FE(lanternforge_test_load, arginfo_one)
    PHP_FE(lanternforge_test_cached_keys, arginfo_none)
    PHP_FE_END};
