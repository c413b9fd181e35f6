// Which slot of the engine's class-entry cache each class name of the
// stored scripts uses, shared by every process of the server.
//
// The engine caches the class entry a name resolves to in a per-process
// slot whose number the name's string carries. Stored strings are shared by
// all processes, so their slot numbers must mean the same in each: every
// process reserves the same range of slots at start-up (all fork from one
// that did), and this table hands out the range, one slot per distinct name
// (the same bytes always get the same slot, as one interned string would).
// Open addressing in the segment; names are copied into the segment. Every
// operation runs under the directory's locks. Host-independent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

struct ShmArena;

struct ClassNameSlot {
  uint64_t hash;       // of the name; 0: the place is free
  const char* name;    // segment memory, `length` bytes
  uint32_t length;
  uint32_t index;      // 0-based within the reserved range
};

struct ClassNameTable {
  uint32_t capacity;   // places: twice the range
  uint32_t range;      // slots reserved by every process; a power of two
  uint32_t used;       // slots handed out
  uint32_t first;      // the engine's number of the range's first slot
  // capacity ClassNameSlot records follow.
};

// Bytes of a table for `range` slots.
size_t class_name_table_bytes(uint32_t range);

// Lays out an empty table in `memory` for the range [first, first + range),
// `range` a power of two.
ClassNameTable* class_name_table_init(void* memory, uint32_t first, uint32_t range);

// The engine's slot number for the name (`hash` nonzero), handing out the
// next one of the range to a new name, whose bytes are copied from `arena`
// (the caller holds its lock). -1 when the range is used up or the copy
// cannot be allocated.
int64_t class_name_slot(ClassNameTable* table, ShmArena* arena, const char* name,
                        uint32_t length, uint64_t hash);

}  // namespace lf
