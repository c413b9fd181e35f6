// The memory a class is copied into when it is kept in the segment.
// Engine-facing.
//
// A copy runs twice over the same input. First it measures: allocations come
// from process memory (cut from chunks freed with this record) and are
// counted, and so are the map-pointer slots it asks for. Then, once a
// segment block of exactly that size and that many slots is had, it places:
// allocations are cut from the block in the same order, and slots are
// numbered from the block's first. The copy code does not know which run it
// is in; it must ask for the same sizes in the same order both times, which
// a copy that depends only on its input does.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lf {

class ClassMemory {
 public:
  // A measuring record.
  ClassMemory() = default;
  // A placing record: [base, base + size) and slots from `first_slot` on.
  ClassMemory(void* base, size_t size, uint32_t first_slot, uint32_t slot_count)
      : base_(static_cast<char*>(base)),
        size_(size),
        first_slot_(first_slot),
        slot_count_(slot_count) {}
  ClassMemory(const ClassMemory&) = delete;
  ClassMemory& operator=(const ClassMemory&) = delete;
  ~ClassMemory();

  // `size` bytes, 8-byte aligned. Throws std::bad_alloc when process memory
  // runs out, or when a placing run asks for more than was measured.
  void* allocate(size_t size);

  template <typename T>
  T* copy(const T* source, size_t count = 1) {
    auto* target = static_cast<T*>(allocate(sizeof(T) * count));
    std::memcpy(static_cast<void*>(target), source, sizeof(T) * count);
    return target;
  }

  // `source` when it lives as long as the blocks the class comes from (an
  // interned string that is persistent or permanent); otherwise, when
  // placing, the segment's shared string of its content (the directory's
  // locks are held while placing), so that the class's member names are the
  // very strings that stored scripts name them by; else a copy in this
  // memory, interned so that the engine never counts or frees it.
  zend_string* string(zend_string* source);

  // The offset of a map-pointer slot, for a ZEND_MAP_PTR field. Throws
  // std::bad_alloc when a placing run asks for more than were measured.
  void* map_slot();

  // What was allocated and asked for so far, in bytes and slots.
  size_t bytes() const { return used_; }
  uint32_t slots() const { return slots_; }

 private:
  char* base_ = nullptr;  // null: measuring
  size_t size_ = 0;
  uint32_t first_slot_ = 0;
  uint32_t slot_count_ = 0;
  size_t used_ = 0;
  uint32_t slots_ = 0;
  // A measuring run's blocks of process memory, and what is left of the
  // chunk its small allocations are cut from.
  std::vector<void*> scratch_;
  char* chunk_next_ = nullptr;
  size_t chunk_left_ = 0;

  // A block of process memory of `size` bytes, freed with this record.
  void* take_scratch(size_t size);
};

// Points a map-pointer field (ZEND_MAP_PTR(x)) at a new slot of `memory`.
template <typename T>
void assign_slot(T*& field, ClassMemory& memory) {
  field = static_cast<T*>(memory.map_slot());
}

// Whether a string outlives the request: interned and persistent or
// permanent (a block string, or one of the engine's).
bool string_outlives_request(const zend_string* s);

}  // namespace lf
