#include "restore/shared_slots.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>
#include <vector>

#include "cache/cache_header.h"
#include "cache/class_name_table.h"
#include "cache/directory_lock.h"

extern "C" {
#include "php.h"
#include "zend_map_ptr.h"
}

namespace lf {
namespace {

struct SlotState {
  bool started = false;
  uint64_t limit = uint64_t{1} << 20;
  // Slot ranges [first, end) given out by this request. Ranges, not blocks:
  // a block that failed to be built is freed, and another may take its
  // address.
  std::vector<std::pair<uint64_t, uint64_t>> given;
  // Entries of this request whose class names it checked itself.
  std::vector<const CacheEntry*> own_name_entries;
};

// Constant-initialised: the hit path reads it without a guard.
constinit SlotState slot_state;

SlotState& state() { return slot_state; }

std::atomic_ref<uint64_t> counter() {
  return std::atomic_ref<uint64_t>(cache_header->map_slots_next);
}

// `count` numbers above both the segment's counter and this process's
// table: no process has them from the segment, and this one has not taken
// them. The first, or -1 past the limit. Precondition: the directory's
// locks are held and the first request has started.
int64_t fresh_slots(uint32_t count) {
  SlotState& s = state();
  uint64_t first = counter().load(std::memory_order_relaxed);
  first = std::max<uint64_t>(first, CG(map_ptr_last));
  first = std::max(first, shared_slot_bounds.first_request_end);
  const uint64_t end = first + count;
  if (end > s.limit || end > UINT32_MAX) {
    return -1;
  }
  counter().store(end, std::memory_order_relaxed);
  zend_map_ptr_extend(end);
  // One range for numbers given one after another (a store's class names).
  if (!s.given.empty() && s.given.back().second == first) {
    s.given.back().second = end;
  } else {
    s.given.emplace_back(first, end);
  }
  return static_cast<int64_t>(first);
}

}  // namespace

SharedSlotBounds shared_slot_bounds;

void shared_slots_request_start() {
  SlotState& s = state();
  const uint64_t own_end = CG(map_ptr_last);
  if (!s.started) {
    s.started = true;
    shared_slot_bounds.first_request_end = own_end;
  }
  s.given.clear();
  s.own_name_entries.clear();
  // Relaxed: the value is only a bound. A block is used once it is
  // published, which orders its slot numbers before its use.
  const uint64_t shared_end = cache_header != nullptr ? counter().load(std::memory_order_relaxed) : 0;
  if (shared_end > own_end) {
    if (shared_end < CG(map_ptr_size)) {
      // The table has room: the engine clears slots [0, map_ptr_last) right
      // after the extensions' activation (zend_activate), so clearing the
      // new ones here as zend_map_ptr_extend does would clear them twice.
      CG(map_ptr_last) = shared_end;
    } else {
      zend_map_ptr_extend(shared_end);
    }
  }
  shared_slot_bounds.request_limit = CG(map_ptr_last);
  // Every name's slot lies at or above the first name's (the counter only
  // grows), which must lie above this process's start-up slots. A table
  // seen empty, though the counter read may already cover a first name,
  // makes every stored name unusable for this request: the safe side.
  ClassNameTable* names = cache_header != nullptr ? cache_header->class_names : nullptr;
  const uint32_t lowest =
      names != nullptr
          ? std::atomic_ref<uint32_t>(names->lowest).load(std::memory_order_relaxed)
          : 0;
  shared_slot_bounds.class_name_limit =
      lowest != 0 && lowest >= shared_slot_bounds.first_request_end
          ? shared_slot_bounds.request_limit
          : 0;
}

bool give_shared_slots(OwnedBlock* block, uint32_t count) {
  assert(thread_holds_directory_locks());
  SlotState& s = state();
  if (!s.started) {
    return false;
  }
  if (count == 0) {
    // Nothing to number; the counter stays where it is.
    if (std::max<uint64_t>(counter().load(std::memory_order_relaxed), CG(map_ptr_last)) > s.limit) {
      return false;
    }
    block->slot_first = 0;
    block->slot_end = 0;
    return true;
  }
  // Numbers a freed block gave back, below this request's table end: this
  // request's own slots all lie above it.
  uint32_t reused = 0;
  if (s.limit >= shared_slot_bounds.request_limit &&
      take_slots(&cache_header->free_slots, count,
                 static_cast<uint32_t>(std::min<uint64_t>(shared_slot_bounds.request_limit, UINT32_MAX)), &reused)) {
    block->slot_first = reused;
    block->slot_end = reused + count;
    return true;
  }
  const int64_t first = fresh_slots(count);
  if (first < 0) {
    return false;
  }
  block->slot_first = static_cast<uint32_t>(first);
  block->slot_end = static_cast<uint32_t>(first + count);
  return true;
}

int64_t give_shared_slot_number() {
  assert(thread_holds_directory_locks());
  if (!state().started) {
    return -1;
  }
  return fresh_slots(1);
}

bool shared_slot_given_now(uint64_t slot) {
  for (const auto& [first, end] : state().given) {
    if (slot >= first && slot < end) {
      return true;
    }
  }
  return false;
}

void note_own_class_name_entry(const CacheEntry* entry) {
  state().own_name_entries.push_back(entry);
}

bool own_class_name_entry(const CacheEntry* entry) {
  const SlotState& s = state();
  return std::find(s.own_name_entries.begin(), s.own_name_entries.end(), entry) !=
         s.own_name_entries.end();
}

bool shared_slots_given_now(const OwnedBlock* block) {
  const SlotState& s = state();
  for (const auto& [first, end] : s.given) {
    if (block->slot_first >= first && block->slot_end <= end) {
      return true;
    }
  }
  return false;
}

void* shared_slot_offset(uint32_t slot) {
  return ZEND_MAP_PTR_PTR2OFFSET(static_cast<void**>(CG(map_ptr_real_base)) + slot);
}

void set_shared_slot_limit(uint64_t limit) { state().limit = limit; }

}  // namespace lf
