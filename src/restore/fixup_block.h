// Makes a cache block read from a cache file usable where it lies now.
// Engine-facing.
//
// A block from disk holds the absolute addresses of the place it was written
// from (its first word holds that place) and the op handlers and engine
// function pointers of the process that wrote it. Its bytes come from a
// file, so nothing in it is trusted: every record is checked (every pointer
// that is followed or relocated lies inside the block, with the record it
// points to; records that hold pointers do not overlap each other or any
// string; counts and lengths are bounded by the block's size; strings are
// terminated inside it and marked as the store marks them; values, tables
// and constant expressions have the types and flags the store gives them;
// ops have opcodes and operand types the engine knows, and their constants,
// variables and jump targets lie inside their op array). One walk checks
// and relocates: a pointer moves (by the difference between the block's
// address and the old one) once it and the record it names were checked,
// an op array's ops get the handlers of this process's engine once all of
// them passed, every table gets the engine's value destructor. Only a block
// that passes every check is used.
//
// The walk has one function per record kind of docs/block-format.md (op
// array, string, table, value, constant expression, attribute, type,
// declaration list, class with its member tables and trait rules).
#pragma once

#include <cstddef>
#include <vector>

extern "C" {
#include "zend_types.h"
}

#include "cache/cache_entry.h"

namespace lf {

// Checks the block of `size` bytes that begins with `entry` and relocates
// it. Returns false, leaving the block unusable (part relocated), when it
// fails a check. On success the block's first word is null. Allocates a map
// of about size/32 bytes of process memory for the walk.
bool fixup_block(CacheEntry* entry, size_t size);

// The same; a refused block sets *refused_at to the source line of the check
// that refused it (for diagnostics). `class_names`, when given, receives the
// block's class names: their slot numbers are cleared (a file's are never
// used), for give_class_name_slots; a refused block leaves it as it was.
bool fixup_block(CacheEntry* entry, size_t size, int* refused_at,
                 std::vector<zend_string*>* class_names = nullptr);

}  // namespace lf
