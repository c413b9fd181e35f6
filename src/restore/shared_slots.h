// Map-pointer slots that every process of the server gives the same meaning.
// Engine-facing.
//
// A class the engine runs from the segment keeps what a request writes for
// it (static members, run-time caches, static variables) in the engine's
// map-pointer slots, named by a slot number stored in the class. The segment
// hands out slot numbers from one counter that only grows; each process
// widens its own slot table to that counter at every request start.
//
// A process allocates slots of its own as well (zend_map_ptr_new, for what
// it compiles), from the end of its table, without telling anyone. So a
// block's slots are free of the process's own in one of two cases:
// - the block got them before the request started: the process's own
//   slots of this request all come after what it widened its table to;
// - the process gave them to the block itself during the request: they
//   were taken from above the process's table end, which then moved past
//   them.
// Slots below the process's first request (the engine's and the other
// extensions' start-up slots) are never anyone else's. A block whose slots
// fail this test is not used by the request; the next request can.
#pragma once

#include <cstdint>

#include "cache/owned_block.h"

namespace lf {

// At the start of the engine's request start-up, before it clears the slot
// table: widens the process's table to the segment's counter.
void shared_slots_request_start();

// `count` slots for `block`, recorded in it, usable by this request at once.
// False when the segment has given out its limit: nothing is changed.
// Precondition: the directory's locks are held.
bool give_shared_slots(OwnedBlock* block, uint32_t count);

// The bounds the test below reads first: the table's end at the process's
// first request and once widened this request. Written only by
// shared_slots_request_start.
struct SharedSlotBounds {
  uint64_t first_request_end = 0;
  uint64_t request_limit = 0;
};
extern SharedSlotBounds shared_slot_bounds;

// Whether the slots of `block` are among those this request gave out.
bool shared_slots_given_now(const OwnedBlock* block);

// Whether this request may use the slots `block` holds. Inline: every hit
// that declares kept classes asks.
inline bool shared_slots_usable(const OwnedBlock* block) {
  if (block->slot_first == block->slot_end) {
    return true;
  }
  if (block->slot_first < shared_slot_bounds.first_request_end) {
    return false;
  }
  return block->slot_end <= shared_slot_bounds.request_limit ||
         shared_slots_given_now(block);
}

// The offset that names slot `slot` in a ZEND_MAP_PTR field.
void* shared_slot_offset(uint32_t slot);

// Replaces the number of slots past which the segment gives out no more
// (by default 1 Mi: 8 MiB of table in every process). For tests.
void set_shared_slot_limit(uint64_t limit);

}  // namespace lf
