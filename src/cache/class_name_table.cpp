/*
 * Finds or adds names in an open-addressing table held in one memory block, the header first and
 * the places behind it. After class_name_table_init, class_name_slot walks the places from the one
 * the hash selects, returns the number of a match, or fills the first free place. Names are not
 * removed here, so a free place proves the name absent.
 */
#include "cache/class_name_table.h"

#include <atomic>
#include <cstring>

#include "shm/allocator.h"

namespace lf {
namespace {

ClassNameSlot* places(ClassNameTable* table) {
  return reinterpret_cast<ClassNameSlot*>(table + 1);
}

}  // namespace

size_t class_name_table_bytes(uint32_t range) {
  return sizeof(ClassNameTable) + size_t{range} * 2 * sizeof(ClassNameSlot);
}

ClassNameTable* class_name_table_init(void* memory, uint32_t range) {
  std::memset(memory, 0, class_name_table_bytes(range));
  auto* table = static_cast<ClassNameTable*>(memory);
  table->capacity = range * 2;
  table->range = range;
  return table;
}

int64_t class_name_slot(ClassNameTable* table, ShmArena* arena, const char* name,
                        uint32_t length, uint64_t hash, NewClassNameSlot new_slot,
                        void* context) {
  if (table->capacity == 0) {
    return -1;
  }
  ClassNameSlot* slots = places(table);
  // A power-of-two range makes the capacity one too, so the mask wraps the walk: for range 1024,
  // place 0 follows place 2047.
  const uint32_t mask = table->capacity - 1;
  for (uint32_t i = static_cast<uint32_t>(hash) & mask, n = 0; n < table->capacity;
       ++n, i = (i + 1) & mask) {
    ClassNameSlot& slot = slots[i];
    if (slot.hash == hash && slot.length == length &&
        std::memcmp(slot.name, name, length) == 0) {
      return slot.slot;
    }
    if (slot.hash != 0) {
      continue;
    }
    // At most half the places are taken, so every probe meets a free one.
    if (table->used >= table->range) {
      return -1;
    }
    // The copy is made before a number is taken: it can be freed if new_slot fails, while a number
    // is not handed back here.
    auto* copy = static_cast<char*>(arena_alloc_unlocked(arena, length + 1));
    if (copy == nullptr) {
      return -1;
    }
    const int64_t number = new_slot(context);
    if (number < 0 || number > UINT32_MAX) {
      arena_free_unlocked(arena, copy);
      return -1;
    }
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    slot = ClassNameSlot{hash, copy, length, static_cast<uint32_t>(number)};
    if (table->used++ == 0) {
      // Read without the locks at every request start.
      std::atomic_ref<uint32_t>(table->lowest)
          .store(static_cast<uint32_t>(number), std::memory_order_relaxed);
    }
    return number;
  }
  return -1;
}

}  // namespace lf
