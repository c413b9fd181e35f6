#include "cache/holder_table.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "cache/cache_entry.h"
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

void release_holder_slot(HolderTable* table, ShmArena* arena, HolderSlot* slot) {
  // Holds still recorded (of a request that never ended) go with the slot.
  hold_count_of(slot).store(0, std::memory_order_release);
  arena_free_unlocked(arena, slot->holds);
  slot->holds = nullptr;
  slot->capacity = 0;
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
  // Only the owner writes the array. A freer may read it meanwhile
  // (recorded_holds): the old array stays until arena_free below, which
  // waits for the freer's lock.
  const uint32_t capacity = slot->capacity == 0 ? first_hold_capacity : slot->capacity * 2;
  auto* grown = static_cast<CacheEntry**>(arena_alloc(arena, capacity * sizeof(CacheEntry*)));
  if (grown == nullptr) {
    return false;
  }
  CacheEntry** old = slot->holds;
  if (n > 0) {
    std::memcpy(grown, old, n * sizeof(CacheEntry*));
  }
  // Release: a freer that loads the new array finds the records copied.
  std::atomic_ref<CacheEntry**>(slot->holds).store(grown, std::memory_order_release);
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
    if (hold_record(slot, i).load(std::memory_order_relaxed) == entry) {
      // The last record moves into the gap before the count shrinks: a freer
      // reading the array meanwhile sees the moved record once or twice,
      // never not at all.
      hold_record(slot, i).store(hold_record(slot, n - 1).load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
      hold_count_of(slot).store(n - 1, std::memory_order_release);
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
      count += hold_record(&slot, j).load(std::memory_order_relaxed) == entry;
    }
  }
  return count;
}

std::vector<const CacheEntry*> recorded_holds(HolderTable* table) {
  std::vector<const CacheEntry*> all;
  HolderSlot* slots = holder_slots(table);
  for (uint32_t i = 0; i < table->slot_count; ++i) {
    HolderSlot& slot = slots[i];
    if (slot.pid == 0) {
      continue;
    }
    // The acquire pairs with record_hold's release: every record below the
    // count is written. The owner may be growing the array: the old one
    // stays until the lock the caller holds is free, and both hold every
    // record below the count (grow_holds copies before it switches).
    const uint32_t n = hold_count_of(&slot).load(std::memory_order_acquire);
    CacheEntry** holds =
        std::atomic_ref<CacheEntry**>(slot.holds).load(std::memory_order_acquire);
    for (uint32_t j = 0; j < n; ++j) {
      all.push_back(std::atomic_ref<CacheEntry*>(holds[j]).load(std::memory_order_relaxed));
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

int32_t count_in(const std::vector<const CacheEntry*>& sorted, const CacheEntry* entry) {
  const auto [first, last] = std::equal_range(sorted.begin(), sorted.end(), entry);
  return static_cast<int32_t>(last - first);
}

bool holder_alive(HolderId holder) {
  if (holder.start_time == 0) {
    // Recorded without a start time (no /proc): the id alone decides, which
    // errs towards alive.
    return platform::process_alive(holder.pid);
  }
  // Dead only on evidence: a holder judged dead loses its slot and its
  // holds while it may still run from the entries they keep.
  const platform::ProcessStart now = platform::read_process_start(holder.pid);
  switch (now.status) {
    case platform::StartTimeRead::read:
      return now.start_time == holder.start_time;
    case platform::StartTimeRead::gone:
      return false;
    case platform::StartTimeRead::unknown:
      return true;
  }
  return true;
}

uint32_t reap_dead_holders(HolderTable* table, ShmArena* arena, HolderAliveFunction alive) {
  HolderSlot* slots = holder_slots(table);
  uint32_t given_back = 0;
  for (uint32_t i = 0; i < table->slot_count; ++i) {
    HolderSlot& slot = slots[i];
    if (slot.pid == 0 || alive(HolderId{slot.pid, slot.start_time})) {
      continue;
    }
    given_back += hold_count_of(&slot).load(std::memory_order_acquire);
    release_holder_slot(table, arena, &slot);
  }
  return given_back;
}

}  // namespace lf
