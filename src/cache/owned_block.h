// A segment block that belongs to a cache entry without being part of its
// stored script: something a process built from the entry for every process
// to use (see restore/shared_classes.h). It lives exactly as long as the
// entry and is freed with it. Host-independent.
#pragma once

#include <cstdint>

#include "cache/cache_entry.h"

namespace lf {

struct OwnedBlock {
  OwnedBlock* next;      // the entry's next owned block
  // The engine's map-pointer slots the block's contents use, [first, end);
  // see restore/shared_slots.h.
  uint32_t slot_first;
  uint32_t slot_end;
};

// Gives `block` to `entry`. Precondition: the directory's locks are held.
void adopt_block(CacheEntry* entry, OwnedBlock* block);

// Frees every block `entry` owns. Precondition: the directory's locks are
// held and the entry is being freed.
void free_owned_blocks(CacheEntry* entry);

}  // namespace lf
