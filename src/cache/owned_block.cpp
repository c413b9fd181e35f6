/*
 * Links an entry's blocks into a list, newest first, and frees them all together with their
 * map-pointer slots.
 */
#include "cache/owned_block.h"

#include <cassert>

#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "shm/allocator.h"

namespace lf {

void adopt_block(CacheEntry* entry, OwnedBlock* block) {
  assert(thread_holds_directory_locks());
  block->next = entry->owned_blocks;
  entry->owned_blocks = block;
}

void free_owned_blocks(CacheEntry* entry) {
  assert(thread_holds_directory_locks());
  OwnedBlock* block = entry->owned_blocks;
  entry->owned_blocks = nullptr;
  entry->class_set = nullptr;
  while (block != nullptr) {
    // The link and the slot range lie in the block, so both are read before it is freed.
    OwnedBlock* next = block->next;
    give_back_slots(&cache_header->free_slots, block->slot_first, block->slot_end);
    arena_free_unlocked(cache_header->arena, block);
    block = next;
  }
}

}  // namespace lf
