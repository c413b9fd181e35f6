#include "cache/holder_table.h"

#include <pthread.h>

#include <cstring>

#include "cache/cache_entry.h"
#include "cache/entry_counters.h"
#include "platform/process.h"
#include "shm/allocator.h"

namespace lf {
namespace {

constexpr uint32_t first_hold_capacity = 16;

void forget_process_holder() { process_holder_known = false; }

std::atomic_ref<uint32_t> hold_count_of(HolderSlot* slot) {
  return std::atomic_ref<uint32_t>(slot->hold_count);
}

}  // namespace

HolderId known_process_holder{};
bool process_holder_known = false;

HolderSlot* holder_slots(HolderTable* table) {
  return reinterpret_cast<HolderSlot*>(table + 1);
}

size_t holder_table_bytes(uint32_t slot_count) {
  return sizeof(HolderTable) + size_t{slot_count} * sizeof(HolderSlot);
}

uint32_t holder_slot_count_for(uint32_t memory_size) {
  const uint32_t wanted = memory_size / 65536;
  return wanted < 64 ? 64 : wanted > 4096 ? 4096 : wanted;
}

HolderTable* holder_table_init(void* memory, uint32_t slot_count) {
  std::memset(memory, 0, holder_table_bytes(slot_count));
  auto* table = static_cast<HolderTable*>(memory);
  table->slot_count = slot_count;
  return table;
}

HolderId compute_current_holder() {
  if (!process_holder_known) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_process_holder) == 0;
    (void)registered;
    const int32_t pid = platform::current_pid();
    known_process_holder = HolderId{pid, platform::process_start_time(pid)};
    process_holder_known = true;
  }
  return known_process_holder;
}

HolderSlot* claim_holder_slot(HolderTable* table, HolderId holder) {
  HolderSlot* slots = holder_slots(table);
  for (uint32_t i = 0; i < table->slot_count; ++i) {
    HolderSlot& slot = slots[i];
    if (slot.pid == 0) {
      slot.pid = holder.pid;
      slot.start_time = holder.start_time;
      end_reading(&slot);
      hold_count_of(&slot).store(0, std::memory_order_relaxed);
      table->used++;
      return &slot;
    }
  }
  return nullptr;
}

namespace {

// Takes the slot's recorded holds off their entries' use counts; returns
// how many there were.
uint32_t give_back_recorded_holds(HolderSlot* slot) {
  const uint32_t n = hold_count_of(slot).load(std::memory_order_acquire);
  for (uint32_t j = 0; j < n; ++j) {
    counters_of(slot->holds[j]).fetch_sub(1, std::memory_order_acq_rel);
  }
  hold_count_of(slot).store(0, std::memory_order_relaxed);
  return n;
}

}  // namespace

void release_holder_slot(HolderTable* table, ShmArena* arena, HolderSlot* slot) {
  give_back_recorded_holds(slot);  // none, unless a request never ended
  arena_free_unlocked(arena, slot->holds);
  slot->holds = nullptr;
  slot->capacity = 0;
  hold_count_of(slot).store(0, std::memory_order_relaxed);
  end_reading(slot);
  slot->pid = 0;
  table->used--;
}

uint64_t oldest_reading(HolderTable* table) {
  // Pairs with begin_reading: a lookup whose announcement this load misses
  // started after the caller's generation advance (see directory.cpp).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint64_t oldest = UINT64_MAX;
  HolderSlot* slots = holder_slots(table);
  for (uint32_t i = 0; i < table->slot_count; ++i) {
    const uint64_t g = std::atomic_ref<uint64_t>(slots[i].reading).load(std::memory_order_seq_cst);
    if (g != 0 && g < oldest) {
      oldest = g;
    }
  }
  return oldest;
}

bool grow_holds(ShmArena* arena, HolderSlot* slot) {
  const uint32_t n = hold_count_of(slot).load(std::memory_order_relaxed);
  // Only the owner writes the array; a reaper reads it only once the owner
  // is dead, so the move needs no lock of its own.
  const uint32_t capacity = slot->capacity == 0 ? first_hold_capacity : slot->capacity * 2;
  auto* grown = static_cast<CacheEntry**>(arena_alloc(arena, capacity * sizeof(CacheEntry*)));
  if (grown == nullptr) {
    return false;
  }
  CacheEntry** old = slot->holds;
  if (n > 0) {
    std::memcpy(grown, old, n * sizeof(CacheEntry*));
  }
  slot->holds = grown;
  slot->capacity = capacity;
  arena_free(arena, old);
  return true;
}

void count_unrecorded_hold(HolderTable* table) {
  std::atomic_ref<uint32_t>(table->unrecorded).fetch_add(1, std::memory_order_relaxed);
}

bool drop_hold_searching(HolderSlot* slot, const CacheEntry* entry) {
  const uint32_t n = hold_count_of(slot).load(std::memory_order_relaxed);
  for (uint32_t i = n; i-- > 0;) {
    if (slot->holds[i] == entry) {
      // The last record moves into the gap; a release in reverse order of
      // the holds (the usual one) always finds its entry last. The count
      // shrinks first: a death between the two stores then leaves the last
      // record unseen (its hold is never given back) instead of seen twice
      // (given back twice, while another request may hold the entry).
      hold_count_of(slot).store(n - 1, std::memory_order_release);
      slot->holds[i] = slot->holds[n - 1];
      return true;
    }
  }
  return false;
}

int32_t holds_of(HolderTable* table, const CacheEntry* entry, HolderId holder) {
  int32_t count = 0;
  HolderSlot* slots = holder_slots(table);
  for (uint32_t i = 0; i < table->slot_count; ++i) {
    HolderSlot& slot = slots[i];
    if (slot.pid != holder.pid || slot.start_time != holder.start_time) {
      continue;
    }
    const uint32_t n = hold_count_of(&slot).load(std::memory_order_acquire);
    for (uint32_t j = 0; j < n; ++j) {
      count += slot.holds[j] == entry;
    }
  }
  return count;
}

bool holder_alive(HolderId holder) {
  if (holder.start_time == 0) {
    // Recorded without a start time (no /proc): the id alone decides, which
    // errs towards alive.
    return platform::process_alive(holder.pid);
  }
  return platform::process_start_time(holder.pid) == holder.start_time;
}

uint32_t reap_dead_holders(HolderTable* table, ShmArena* arena, HolderAliveFunction alive) {
  HolderSlot* slots = holder_slots(table);
  uint32_t given_back = 0;
  for (uint32_t i = 0; i < table->slot_count; ++i) {
    HolderSlot& slot = slots[i];
    if (slot.pid == 0 || alive(HolderId{slot.pid, slot.start_time})) {
      continue;
    }
    given_back += give_back_recorded_holds(&slot);
    release_holder_slot(table, arena, &slot);
  }
  return given_back;
}

}  // namespace lf
