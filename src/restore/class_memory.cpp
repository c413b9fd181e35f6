#include "restore/class_memory.h"

#include <cstdlib>
#include <new>

#include "cache/engine_strings.h"
#include "restore/shared_slots.h"

namespace lf {

bool string_outlives_request(const zend_string* s) {
  return (GC_FLAGS(s) & IS_STR_INTERNED) &&
         (GC_FLAGS(s) & (IS_STR_PERSISTENT | IS_STR_PERMANENT));
}

ClassMemory::~ClassMemory() {
  for (void* block : scratch_) {
    std::free(block);
  }
}

namespace {

// A measuring run cuts its allocations from chunks of this size (a copy
// makes thousands of small ones, each a malloc and a free otherwise); an
// allocation of more than a quarter of it gets a block of its own. Under
// the address sanitizer every allocation gets its own block, so that a copy
// that writes past what it asked for is caught in the measuring run too.
constexpr size_t scratch_chunk = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t scratch_own_block = 0;
#else
constexpr size_t scratch_own_block = scratch_chunk / 4;
#endif

}  // namespace

void* ClassMemory::take_scratch(size_t size) {
  scratch_.reserve(scratch_.size() + 1);  // so that keeping the block cannot throw
  void* block = std::malloc(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  scratch_.push_back(block);
  return block;
}

void* ClassMemory::allocate(size_t size) {
  const size_t aligned = (size + 7) & ~size_t{7};
  if (base_ == nullptr) {
    const size_t need = aligned == 0 ? 8 : aligned;  // distinct addresses
    used_ += aligned;
    if (need > scratch_own_block) {
      return take_scratch(need);
    }
    if (need > chunk_left_) {
      chunk_next_ = static_cast<char*>(take_scratch(scratch_chunk));
      chunk_left_ = scratch_chunk;
    }
    void* block = chunk_next_;
    chunk_next_ += need;
    chunk_left_ -= need;
    return block;
  }
  if (aligned > size_ - used_) {
    throw std::bad_alloc();
  }
  void* block = base_ + used_;
  used_ += aligned;
  return block;
}

zend_string* ClassMemory::string(zend_string* source) {
  if (source == nullptr || string_outlives_request(source)) {
    return source;
  }
  const size_t length = ZSTR_LEN(source);
  auto* copy = static_cast<zend_string*>(allocate(_ZSTR_STRUCT_SIZE(length)));
  // The measured room stays allocated either way, so that both runs take
  // the same bytes.
  if (base_ != nullptr) {
    if (zend_string* twin = shared_twin(source)) {
      return twin;
    }
  }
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
  if (base_ == nullptr) {
    ++slots_;
    // Never dereferenced: a measured copy is thrown away.
    return shared_slot_offset(0);
  }
  if (slots_ == slot_count_) {
    throw std::bad_alloc();
  }
  return shared_slot_offset(first_slot_ + slots_++);
}

}  // namespace lf
