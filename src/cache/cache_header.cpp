#include "cache/cache_header.h"

#include <cerrno>
#include <cstring>

#include "cache/class_name_table.h"
#include "cache/directory.h"
#include "cache/holder_table.h"
#include "cache/shared_string_table.h"
#include "platform/process.h"
#include "shm/segment.h"

namespace lf {

CacheHeader* cache_header = nullptr;
std::mutex* cache_mutex = nullptr;
bool cache_threads = true;
uint32_t cache_class_name_range = 0;
uint32_t cache_string_header_bytes = 0;

namespace {

// Without a table no stored string carries a slot number, so any process
// may use the segment.
bool same_class_name_slots(const CacheHeader* header) {
  const ClassNameTable* table = header->class_names;
  return table == nullptr || table->range == cache_class_name_range;
}

}  // namespace

uint32_t segment_size_for(int32_t shm_size_setting) {
  return static_cast<uint32_t>(shm_size_setting) << 20;
}

namespace {

// Run by the process that took the lock over from one that died holding it:
// holders may be running meanwhile.
const char* check_after_takeover() { return directory_check_locked(false); }

}  // namespace

int cache_setup(const char* name, uint32_t size) {
  if (void* root = arena_attach(size, name)) {
    if (!same_class_name_slots(static_cast<CacheHeader*>(root))) {
      arena_destroy(current_arena());  // not the creator: only unmaps
      errno = EEXIST;
      return -1;
    }
    cache_header = static_cast<CacheHeader*>(root);
    cache_mutex = cache_threads ? new std::mutex : nullptr;
    lock_takeover_check = check_after_takeover;
    return 0;
  }
  ShmArena* arena = arena_create(size, name);
  if (arena == nullptr) {
    return -1;
  }
  const uint32_t memory_size = arena_available(arena);
  auto* header = static_cast<CacheHeader*>(arena_alloc(arena, sizeof(CacheHeader)));
  if (header == nullptr) {
    arena_destroy(arena);
    errno = ENOMEM;
    return -1;
  }
  std::memset(header, 0, sizeof *header);
  header->owner_pid = platform::current_pid();
  header->arena = arena;
  header->memory_size = memory_size;
  header->caching_on = 1;
  header->optimizer_on = 1;
  header->check_mtime_on = 1;
  header->last_prune = platform::time32();
  header->generation = 1;
  // Counted in the allocated memory like any entry. Without it the cache
  // works, but a purge can reclaim nothing that a dead process held.
  // The slots start on a cache line of their own, each on its own line.
  const uint32_t slots = holder_slot_count_for(memory_size);
  if (void* table = arena_alloc(arena, holder_table_bytes(slots) + 56)) {
    const auto aligned = (reinterpret_cast<uintptr_t>(table) + 63) & ~uintptr_t{63};
    header->holders = holder_table_init(reinterpret_cast<void*>(aligned), slots);
  }
  if (cache_class_name_range > 0) {
    // Without it stored class names carry no slot: lookups of them take the
    // engine's slower path.
    if (void* table =
            arena_alloc(arena, class_name_table_bytes(cache_class_name_range))) {
      header->class_names = class_name_table_init(table, cache_class_name_range);
    }
  }
  // A thirty-second of the memory, reserved now and never given back: the
  // strings outlive the blocks that use them.
  if (cache_string_header_bytes > 0) {
    header->strings =
        shared_string_table_create(arena, memory_size / 32, cache_string_header_bytes);
  }
  arena_set_root(arena, header);
  cache_header = header;
  cache_mutex = cache_threads ? new std::mutex : nullptr;
  lock_takeover_check = check_after_takeover;
  return 0;
}

void cache_teardown() {
  leave_holder_slot(true);
  if (cache_header == nullptr || cache_header->owner_pid != platform::current_pid()) {
    return;
  }
  delete cache_mutex;
  cache_mutex = nullptr;
  lock_takeover_check = nullptr;
  arena_destroy(cache_header->arena);
  cache_header = nullptr;
}

}  // namespace lf
