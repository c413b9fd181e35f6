#include "cache/shared_string_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>

#include "cache/directory_lock.h"
#include "shm/allocator.h"

namespace lf {
namespace {

// Places of a new table: about one for every 64 bytes of the region (a
// string takes at least 32), so that a small segment's table starts small.
uint32_t first_capacity(uint32_t region_size) {
  uint32_t capacity = 64;
  while (capacity < 4096 && capacity * 64 < region_size) {
    capacity *= 2;
  }
  return capacity;
}

template <typename T>
T* at(const ShmArena* arena, uint32_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(arena) + offset);
}

SharedStringPlace* place_array(SharedStringPlaces* places) {
  return reinterpret_cast<SharedStringPlace*>(places + 1);
}

size_t places_bytes(uint32_t capacity) {
  return sizeof(SharedStringPlaces) + size_t{capacity} * sizeof(SharedStringPlace);
}

size_t record_bytes(const SharedStringTable* table, uint32_t length) {
  return (table->header_bytes + length + 1 + 7) & ~size_t{7};
}

const char* record_text(const SharedStringTable* table, const ShmArena* arena,
                        uint32_t record) {
  return at<const char>(arena, record) + table->header_bytes;
}

SharedStringPlaces* new_places(ShmArena* arena, uint32_t capacity) {
  void* memory = arena_alloc_unlocked(arena, places_bytes(capacity));
  if (memory == nullptr) {
    return nullptr;
  }
  std::memset(memory, 0, places_bytes(capacity));
  auto* places = static_cast<SharedStringPlaces*>(memory);
  places->capacity = capacity;
  return places;
}

// The place of the string, or the free place where it would go.
SharedStringPlace* probe(const SharedStringTable* table, SharedStringPlaces* places,
                         const ShmArena* arena, const char* bytes, uint32_t length,
                         uint64_t hash) {
  SharedStringPlace* place = place_array(places);
  const uint32_t mask = places->capacity - 1;
  // The engine's string hash gives names that differ in their last byte
  // neighbouring values; its high bits after a multiplication spread them,
  // so that such names do not pile up in one run of places.
  const int shift = 64 - std::countr_zero(places->capacity);
  const auto first = static_cast<uint32_t>((hash * 0x9E3779B97F4A7C15u) >> shift);
  // At most half the places are taken, so the walk meets a free one.
  for (uint32_t i = first & mask;; i = (i + 1) & mask) {
    SharedStringPlace& p = place[i];
    if (p.hash == 0 ||
        (p.hash == hash && p.length == length &&
         std::memcmp(record_text(table, arena, p.record), bytes, length) == 0)) {
      return &p;
    }
  }
}

// A twice as large place array with every string of the current one, made
// current by one store. The old array is freed after that store: a process
// that dies in between leaves it allocated and unused.
bool grow(SharedStringTable* table, ShmArena* arena) {
  auto* old = at<SharedStringPlaces>(arena, table->places);
  SharedStringPlaces* bigger = new_places(arena, old->capacity * 2);
  if (bigger == nullptr) {
    return false;
  }
  // Counted anew: an insert that died before its last store counted a
  // place it never took.
  const SharedStringPlace* from = place_array(old);
  for (uint32_t i = 0; i < old->capacity; ++i) {
    if (from[i].hash != 0) {
      *probe(table, bigger, arena, record_text(table, arena, from[i].record),
             from[i].length, from[i].hash) = from[i];
      ++bigger->used;
    }
  }
  std::atomic_ref<uint32_t>(table->places)
      .store(offset_of(arena, bigger), std::memory_order_release);
  arena_free_unlocked(arena, old);
  return true;
}

// The offset of room for `bytes` in the region; 0 when it has none.
uint32_t record_room(const SharedStringTable* table, size_t bytes) {
  if (bytes > table->region_size - table->region_used) {
    return 0;
  }
  return table->region + table->region_used;
}

}  // namespace

SharedStringTable* shared_string_table_create(ShmArena* arena, uint32_t region_size,
                                              uint32_t header_bytes) {
  if (!arena_lock(arena, 1)) {
    return nullptr;
  }
  region_size &= ~7u;
  auto* table = static_cast<SharedStringTable*>(
      arena_alloc_unlocked(arena, sizeof(SharedStringTable)));
  SharedStringPlaces* places =
      table != nullptr ? new_places(arena, first_capacity(region_size)) : nullptr;
  void* region = places != nullptr && region_size > 0
                     ? arena_alloc_unlocked(arena, region_size)
                     : nullptr;
  if (region == nullptr) {
    arena_free_unlocked(arena, places);
    arena_free_unlocked(arena, table);
    arena_unlock(arena);
    return nullptr;
  }
  *table = SharedStringTable{};
  table->places = offset_of(arena, places);
  table->header_bytes = header_bytes;
  table->region = offset_of(arena, region);
  table->region_size = region_size;
  arena_unlock(arena);
  return table;
}

void* shared_string(SharedStringTable* table, ShmArena* arena, const char* bytes,
                    uint32_t length, uint64_t hash, WriteSharedString write,
                    void* context) {
  assert(thread_holds_directory_locks());
  assert(hash != 0);
  if (length > shared_string_max_length) {
    return nullptr;
  }
  auto* places = at<SharedStringPlaces>(arena, table->places);
  SharedStringPlace* place = probe(table, places, arena, bytes, length, hash);
  if (place->hash != 0) {
    return at<void>(arena, place->record);
  }
  const size_t size = record_bytes(table, length);
  const uint32_t record = record_room(table, size);
  if (record == 0) {
    return nullptr;
  }
  if ((places->used + 1) * 2 > places->capacity) {
    if (!grow(table, arena)) {
      return nullptr;
    }
    places = at<SharedStringPlaces>(arena, table->places);
    place = probe(table, places, arena, bytes, length, hash);
  }
  std::memset(at<void>(arena, record), 0, size);
  write(at<void>(arena, record), bytes, length, hash, context);
  std::atomic_ref<uint32_t>(table->region_used)
      .store(table->region_used + static_cast<uint32_t>(size), std::memory_order_release);
  place->length = length;
  place->record = record;
  ++places->used;  // at most one ahead of the places taken (see the check)
  // The hash marks the place taken: stored last, after the record it names.
  std::atomic_ref<uint64_t>(place->hash).store(hash, std::memory_order_release);
  return at<void>(arena, record);
}

const char* shared_string_table_check(const SharedStringTable* table,
                                      const ShmArena* arena) {
  if (table->region_used > table->region_size) {
    return "the shared strings overrun their region";
  }
  auto* places = at<SharedStringPlaces>(arena, table->places);
  const SharedStringPlace* place = place_array(places);
  uint32_t used = 0;
  for (uint32_t i = 0; i < places->capacity; ++i) {
    if (place[i].hash == 0) {
      continue;
    }
    ++used;
    if (place[i].record < table->region ||
        place[i].record + record_bytes(table, place[i].length) >
            size_t{table->region} + table->region_used) {
      return "a shared string lies outside the used part of its region";
    }
    const char* text = record_text(table, arena, place[i].record);
    if (text[place[i].length] != '\0') {
      return "a shared string is not terminated";
    }
    if (probe(table, places, arena, text, place[i].length, place[i].hash) != &place[i]) {
      return "a shared string is held twice or not where a lookup finds it";
    }
  }
  // An insert that died before its last store counted a place it never
  // took: harmless, the table only grows a little early.
  if (places->used < used || places->used > used + 1 || used * 2 > places->capacity) {
    return "the shared strings' count is wrong";
  }
  return nullptr;
}

}  // namespace lf
