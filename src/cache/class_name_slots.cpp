#include "cache/class_name_slots.h"

#include <algorithm>

#include "cache/cache_header.h"
#include "cache/class_name_table.h"
#include "cache/directory_lock.h"
#include "restore/shared_slots.h"

namespace lf {
namespace {

// Distinct names the segment's table holds; a name beyond them only misses
// the engine's cache. Only the names in use widen the processes' tables
// (8 bytes each, cleared by the engine at every request start).
constexpr uint32_t class_name_table_range = 1024;

int64_t new_slot(void*) { return give_shared_slot_number(); }

// A string that keeps no slot: its lookups take the engine's longer way.
void drop_slot(zend_string* name) {
  GC_DEL_FLAGS(name, IS_STR_CLASS_NAME_MAP_PTR);
  GC_SET_REFCOUNT(name, 1);
}

}  // namespace

void reserve_class_name_slots() {
#ifndef ZTS
  cache_class_name_range = class_name_table_range;
#endif
}

bool give_class_name_slots(CacheEntry* entry, const std::vector<zend_string*>& names) {
  entry->class_name_slot_end = 0;
  if (names.empty()) {
    return false;
  }
  DirectoryLock lock;
  ClassNameTable* table = lock.held() ? cache_header->class_names : nullptr;
  uint64_t end = 0;
  for (zend_string* name : names) {
    const int64_t slot =
        table != nullptr ? class_name_slot(table, cache_header->arena, ZSTR_VAL(name),
                                           static_cast<uint32_t>(ZSTR_LEN(name)),
                                           zend_hash_func(ZSTR_VAL(name), ZSTR_LEN(name)),
                                           new_slot, nullptr)
                         : -1;
    // A name another process gave a slot while this request ran may name
    // one of this process's own slots of the request: this block, which the
    // request is about to run, goes without it.
    if (slot < 0 || !class_name_slot_usable(static_cast<uint64_t>(slot))) {
      drop_slot(name);
      continue;
    }
    // The offset of slot `slot` from the engine's map-pointer base, the same
    // in every process whatever its base.
    void* offset =
        ZEND_MAP_PTR_PTR2OFFSET(static_cast<void**>(CG(map_ptr_real_base)) + slot);
    GC_SET_REFCOUNT(name, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(offset)));
    end = std::max<uint64_t>(end, static_cast<uint64_t>(slot) + 1);
  }
  entry->class_name_slot_end = static_cast<uint32_t>(end);
  return end > shared_slot_bounds.class_name_limit;
}

}  // namespace lf
