#include "cache/class_name_slots.h"

#include "cache/cache_header.h"
#include "cache/class_name_table.h"
#include "cache/directory_lock.h"

namespace lf {
namespace {

// Slots each process reserves: 8 bytes each, which the engine clears at
// every request start with the rest of its map-pointer table (8 KiB here).
// A name beyond the range only misses the cache.
constexpr uint32_t reserved_class_name_slots = 1024;

}  // namespace

void reserve_class_name_slots() {
#ifndef ZTS
  cache_class_name_first = static_cast<uint32_t>(CG(map_ptr_last));
  cache_class_name_range = reserved_class_name_slots;
  zend_map_ptr_extend(CG(map_ptr_last) + reserved_class_name_slots);
#endif
}

void give_class_name_slots(const std::vector<zend_string*>& names) {
  if (names.empty()) {
    return;
  }
  DirectoryLock lock;
  ClassNameTable* table = lock.held() ? cache_header->class_names : nullptr;
  for (zend_string* name : names) {
    const int64_t slot =
        table != nullptr ? class_name_slot(table, cache_header->arena, ZSTR_VAL(name),
                                           static_cast<uint32_t>(ZSTR_LEN(name)),
                                           zend_hash_func(ZSTR_VAL(name), ZSTR_LEN(name)))
                         : -1;
    if (slot < 0) {
      GC_DEL_FLAGS(name, IS_STR_CLASS_NAME_MAP_PTR);
      GC_SET_REFCOUNT(name, 1);
      continue;
    }
    // The offset of slot `slot` from the engine's map-pointer base, the same
    // in every process whatever its base.
    void* offset = ZEND_MAP_PTR_PTR2OFFSET(static_cast<void**>(CG(map_ptr_real_base)) + slot);
    GC_SET_REFCOUNT(name, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(offset)));
  }
}

}  // namespace lf
