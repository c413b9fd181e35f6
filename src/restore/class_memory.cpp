#include "restore/class_memory.h"

#include <cstdlib>
#include <new>

extern "C" {
#include "zend_map_ptr.h"
}

namespace lf {
namespace {

// Slots of released classes. A slot is only handed out again between
// requests or for a class built in this request, and the engine clears all
// slots at request start, so a reused slot never carries another class's
// state.
std::vector<void*>& free_slots() {
  static std::vector<void*> slots;
  return slots;
}

// Slots below this count are (or were) ours.
size_t slots_in_use = 0;

}  // namespace

bool string_outlives_request(const zend_string* s) {
  return (GC_FLAGS(s) & IS_STR_INTERNED) && (GC_FLAGS(s) & (IS_STR_PERSISTENT | IS_STR_PERMANENT));
}

void* ClassMemory::allocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  blocks_.push_back(block);
  bytes_ += size;
  return block;
}

zend_string* ClassMemory::string(zend_string* source) {
  if (source == nullptr || string_outlives_request(source)) {
    return source;
  }
  const size_t length = ZSTR_LEN(source);
  auto* copy = static_cast<zend_string*>(allocate(_ZSTR_STRUCT_SIZE(length)));
  GC_SET_REFCOUNT(copy, 1);
  GC_TYPE_INFO(copy) =
      GC_STRING |
      ((IS_STR_INTERNED | IS_STR_PERSISTENT | (GC_FLAGS(source) & IS_STR_VALID_UTF8))
       << GC_FLAGS_SHIFT);
  ZSTR_H(copy) = zend_string_hash_val(source);
  ZSTR_LEN(copy) = length;
  std::memcpy(ZSTR_VAL(copy), ZSTR_VAL(source), length + 1);
  return copy;
}

void* ClassMemory::map_slot() {
  std::vector<void*>& pool = free_slots();
  void* slot;
  if (pool.empty()) {
    slot = zend_map_ptr_new();
    slots_in_use = CG(map_ptr_last);
  } else {
    slot = pool.back();
    pool.pop_back();
  }
  slots_.push_back(slot);
  return slot;
}

void ClassMemory::release() {
  for (void* block : blocks_) {
    std::free(block);
  }
  blocks_.clear();
  std::vector<void*>& pool = free_slots();
  pool.insert(pool.end(), slots_.begin(), slots_.end());
  slots_.clear();
  bytes_ = 0;
}

}  // namespace lf

namespace lf {

void keep_class_slots() {
  if (slots_in_use > 0) {
    zend_map_ptr_extend(slots_in_use);
  }
}

}  // namespace lf
