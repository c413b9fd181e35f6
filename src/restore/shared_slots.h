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

// One new slot number, for a class name (cache/class_name_table.h), usable by
// this request at once; -1 past the segment's limit. Never a number that a
// freed block gave back: a name keeps its slot for the segment's lifetime.
// Precondition: the directory's locks are held.
int64_t give_shared_slot_number();

// The bounds the tests below read first: the table's end at the process's
// first request and once widened this request, and the bound below which
// every class-name slot is this request's to use (request_limit, or 0 when
// the segment's names began below this process's own start-up slots, or
// none were seen yet). Written only by shared_slots_request_start.
struct SharedSlotBounds {
  uint64_t first_request_end = 0;
  uint64_t request_limit = 0;
  uint64_t class_name_limit = 0;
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

// Whether slot `slot` is among those this request gave out.
bool shared_slot_given_now(uint64_t slot);

// Whether this request may use class-name slot `slot` of a stored string:
// given out before the request started, or by it.
inline bool class_name_slot_usable(uint64_t slot) {
  return slot < shared_slot_bounds.class_name_limit || shared_slot_given_now(slot);
}

// Notes an entry this request made (stored, or read from a cache file) whose
// class names all passed class_name_slot_usable while some lie above the
// limit. Precondition: the request holds the entry until it ends.
void note_own_class_name_entry(const CacheEntry* entry);
bool own_class_name_entry(const CacheEntry* entry);

// Whether this request may run `entry`'s code, whose class-name strings
// carry slots below entry->class_name_slot_end. Inline: every hit asks.
inline bool class_name_slots_usable(const CacheEntry* entry) {
  return entry->class_name_slot_end <= shared_slot_bounds.class_name_limit ||
         own_class_name_entry(entry);
}

// The offset that names slot `slot` in a ZEND_MAP_PTR field.
void* shared_slot_offset(uint32_t slot);

// Replaces the number of slots past which the segment gives out no more
// (by default 1 Mi: 8 MiB of table in every process). For tests.
void set_shared_slot_limit(uint64_t limit);

}  // namespace lf
