#include "cache/holder_table.h"

#include <pthread.h>

#include <cstring>

#include "cache/cache_entry.h"
#include "platform/process.h"

namespace lf {
namespace {

uint32_t home_slot(const HolderTable* table, const CacheEntry* entry, int32_t pid) {
  uint64_t x = reinterpret_cast<uintptr_t>(entry) >> 3;
  x ^= static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(x >> 32) & (table->slot_count - 1);
}

bool same_holder(const HolderSlot& slot, const CacheEntry* entry, HolderId holder) {
  return slot.entry == entry && slot.pid == holder.pid && slot.start_time == holder.start_time;
}

// The slot of (entry, holder), or the free slot where the probe ended
// (null when the table is full and the pair is absent).
HolderSlot* probe(HolderTable* table, const CacheEntry* entry, HolderId holder) {
  HolderSlot* slots = holder_slots(table);
  const uint32_t mask = table->slot_count - 1;
  uint32_t i = home_slot(table, entry, holder.pid);
  for (uint32_t n = 0; n < table->slot_count; ++n, i = (i + 1) & mask) {
    if (slots[i].entry == nullptr || same_holder(slots[i], entry, holder)) {
      return &slots[i];
    }
  }
  return nullptr;
}

// Frees slot `i` and moves later slots of its probe run back into the gap,
// so that every remaining pair stays reachable from its home slot.
void erase_at(HolderTable* table, uint32_t i) {
  HolderSlot* slots = holder_slots(table);
  const uint32_t mask = table->slot_count - 1;
  uint32_t gap = i;
  for (uint32_t j = (i + 1) & mask; slots[j].entry != nullptr; j = (j + 1) & mask) {
    const uint32_t home = home_slot(table, slots[j].entry, slots[j].pid);
    // Slot j may fill the gap unless its home lies cyclically in (gap, j].
    const bool home_after_gap = ((j - home) & mask) < ((j - gap) & mask);
    if (!home_after_gap) {
      slots[gap] = slots[j];
      gap = j;
    }
  }
  slots[gap] = HolderSlot{};
  table->used--;
}

HolderId process_holder{};
bool process_holder_known = false;

void forget_process_holder() { process_holder_known = false; }

}  // namespace

HolderSlot* holder_slots(HolderTable* table) {
  return reinterpret_cast<HolderSlot*>(table + 1);
}

size_t holder_table_bytes(uint32_t slot_count) {
  return sizeof(HolderTable) + size_t{slot_count} * sizeof(HolderSlot);
}

uint32_t holder_slot_count_for(uint32_t memory_size) {
  const uint32_t wanted = memory_size / 128 / sizeof(HolderSlot);
  uint32_t count = 256;
  while (count < 65536 && count * 2 <= wanted) {
    count *= 2;
  }
  return count;
}

HolderTable* holder_table_init(void* memory, uint32_t slot_count) {
  std::memset(memory, 0, holder_table_bytes(slot_count));
  auto* table = static_cast<HolderTable*>(memory);
  table->slot_count = slot_count;
  return table;
}

HolderId current_holder() {
  if (!process_holder_known) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_process_holder) == 0;
    (void)registered;
    const int32_t pid = platform::current_pid();
    process_holder = HolderId{pid, platform::process_start_time(pid)};
    process_holder_known = true;
  }
  return process_holder;
}

int record_hold(HolderTable* table, CacheEntry* entry, HolderId holder) {
  HolderSlot* slot = probe(table, entry, holder);
  if (slot == nullptr || (slot->entry == nullptr && table->used + 1 >= table->slot_count)) {
    // One slot always stays free, so that every probe ends.
    table->unrecorded++;
    return 0;
  }
  if (slot->entry == nullptr) {
    *slot = HolderSlot{entry, holder.pid, 0, holder.start_time};
    table->used++;
  }
  slot->count++;
  return 1;
}

void drop_hold(HolderTable* table, CacheEntry* entry, HolderId holder) {
  HolderSlot* slot = probe(table, entry, holder);
  if (slot == nullptr || slot->entry == nullptr) {
    return;
  }
  if (--slot->count <= 0) {
    erase_at(table, static_cast<uint32_t>(slot - holder_slots(table)));
  }
}

int32_t holds_of(HolderTable* table, const CacheEntry* entry, HolderId holder) {
  HolderSlot* slot = probe(table, entry, holder);
  return slot != nullptr && slot->entry != nullptr ? slot->count : 0;
}

bool holder_alive(HolderId holder) {
  if (holder.start_time == 0) {
    // Recorded without a start time (no /proc): the id alone decides, which
    // errs towards alive.
    return platform::process_alive(holder.pid);
  }
  return platform::process_start_time(holder.pid) == holder.start_time;
}

uint32_t reap_dead_holders(HolderTable* table, HolderAliveFunction alive) {
  HolderSlot* slots = holder_slots(table);
  uint32_t given_back = 0;
  // erase_at only moves slots into the gap at i or later in the probe
  // order, so re-examining slot i after an erase visits every slot.
  for (uint32_t i = 0; i < table->slot_count;) {
    HolderSlot& slot = slots[i];
    if (slot.entry != nullptr && !alive(HolderId{slot.pid, slot.start_time})) {
      slot.entry->use_count -= slot.count;
      given_back += static_cast<uint32_t>(slot.count);
      erase_at(table, i);
      continue;
    }
    ++i;
  }
  return given_back;
}

}  // namespace lf
