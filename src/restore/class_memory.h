// Memory of a class this process keeps across requests. Engine-facing.
//
// Such a class is a record of the engine's own kind, immutable to the engine:
// it lives in process memory that this owner frees as one, and what a
// request writes for it (static members, run-time caches, static variables)
// lives in map-pointer slots, which the engine clears at every request start.
// Slots of a released owner are reused for later classes, so a process that
// keeps replacing classes does not grow its slot table without bound.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstddef>
#include <cstring>
#include <vector>

namespace lf {

class ClassMemory {
 public:
  ClassMemory() = default;
  ClassMemory(const ClassMemory&) = delete;
  ClassMemory& operator=(const ClassMemory&) = delete;
  ~ClassMemory() { release(); }

  // `size` bytes, 8-byte aligned, owned by this record.
  void* allocate(size_t size);

  template <typename T>
  T* copy(const T* source, size_t count = 1) {
    auto* target = static_cast<T*>(allocate(sizeof(T) * count));
    std::memcpy(static_cast<void*>(target), source, sizeof(T) * count);
    return target;
  }

  // `source` when it lives as long as the blocks the class comes from (an
  // interned string that is persistent or permanent); otherwise a copy that
  // this owner keeps, interned so that the engine never counts or frees it.
  zend_string* string(zend_string* source);

  // A map-pointer slot (its offset, for ZEND_MAP_PTR_INIT), this owner's
  // until it is released.
  void* map_slot();

  // Frees the memory and gives the slots back for reuse.
  void release();

  size_t bytes() const { return bytes_; }

 private:
  std::vector<void*> blocks_;
  std::vector<void*> slots_;
  size_t bytes_ = 0;
};

// Points a map-pointer field (ZEND_MAP_PTR(x)) at a new slot of `memory`.
template <typename T>
void assign_slot(T*& field, ClassMemory& memory) {
  field = static_cast<T*>(memory.map_slot());
}

// At request start, before the engine clears the map-pointer slots: the
// engine forgets slots handed out during a request at its end, and would
// give ours to others; this keeps them reserved (and cleared).
void keep_class_slots();

// Whether a string outlives the request: interned and persistent or
// permanent (a block string, or one of the engine's).
bool string_outlives_request(const zend_string* s);

}  // namespace lf
