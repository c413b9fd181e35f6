// Class-entry cache slots for the class names of stored scripts.
//
// The compiler gives each interned class name a slot of the engine's
// class-entry cache (its string flagged, the slot number in its refcount),
// so that a lookup of the class by that name is one load once the request
// has resolved it. Stored strings keep the flag; their slot numbers come
// from a range that every process of the server reserves at start-up, and
// the segment's ClassNameTable gives each distinct name one slot of it.
// Blocks are written to cache files with the flag but without a slot (0,
// which the engine never reads as one), and a block read from a file gets
// its slots like a stored one. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <vector>

namespace lf {

// Module start-up, before the engine closes its start-up: reserves the
// range (sets cache_class_name_first and cache_class_name_range). Nothing
// under a threaded engine.
void reserve_class_name_slots();

// Gives each string its slot, under the directory's locks; a string for
// which there is none (the range used up, no table, the locks not taken)
// loses the flag, and its lookups take the engine's longer way.
void give_class_name_slots(const std::vector<zend_string*>& names);

// The refcount a stored class name carries before it has a slot.
constexpr uint32_t class_name_without_slot = 0;

}  // namespace lf
