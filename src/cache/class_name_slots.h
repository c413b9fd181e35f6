// Class-entry cache slots for the class names of stored scripts.
//
// The compiler gives each interned class name a slot of the engine's
// class-entry cache (its string flagged, the slot number in its refcount),
// so that a lookup of the class by that name is one load once the request
// has resolved it. Stored strings keep the flag; their slot numbers come
// from the segment's map-pointer slot counter, which every process widens
// its table to at request start (restore/shared_slots.h), and the segment's
// ClassNameTable gives each distinct name one. Blocks are written to cache
// files with the flag but without a slot (0, which the engine never reads
// as one), and a block read from a file gets its slots like a stored one.
// Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <vector>

#include "cache/cache_entry.h"

namespace lf {

// Module start-up: sets cache_class_name_range, the names the segment's
// table holds. Nothing under a threaded engine.
void reserve_class_name_slots();

// Gives each of `entry`'s class-name strings its slot, under the
// directory's locks, and sets entry->class_name_slot_end. A string for
// which there is none this request may use (the table full, the segment's
// slots used up, no table, the locks not taken, or a slot another process
// gave while this request ran) loses the flag, and its lookups take the
// engine's longer way. True when the request can use the entry only as its
// own (note_own_class_name_entry, with the entry held until it ends):
// some of its slots were given during the request.
bool give_class_name_slots(CacheEntry* entry, const std::vector<zend_string*>& names);

// The refcount a stored class name carries before it has a slot.
constexpr uint32_t class_name_without_slot = 0;

}  // namespace lf
