// Which slot of the engine's class-entry cache each class name of the
// stored scripts uses, shared by every process of the server.
//
// The engine caches the class entry a name resolves to in a per-process
// slot whose number the name's string carries. Stored strings are shared by
// all processes, so their slot numbers must mean the same in each: a new
// name takes a number from the segment's map-pointer slot counter (which
// every process widens its table to at request start, see
// restore/shared_slots.h), so that a process's table grows with the names
// in use rather than by a fixed range, and this table keeps it, one slot
// per distinct name (the same bytes always get the same slot, as one
// interned string would). Open addressing in the segment; names are copied
// into the segment. Every operation runs under the directory's locks.
// Host-independent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

struct ShmArena;

struct ClassNameSlot {
  uint64_t hash;     // of the name; 0: the place is free
  const char* name;  // segment memory, `length` bytes
  uint32_t length;
  uint32_t slot;  // the engine's slot number
};

struct ClassNameTable {
  uint32_t capacity;  // places: twice the range
  uint32_t range;     // names the table holds at most; a power of two
  uint32_t used;      // names held
  // The slot of the first name: the numbers come from a counter that only
  // grows, so every other name's is higher. 0 while the table is empty.
  uint32_t lowest;
  // capacity ClassNameSlot records follow.
};

// Bytes of a table for `range` names.
size_t class_name_table_bytes(uint32_t range);

// Lays out an empty table in `memory` for `range` names, a power of two.
ClassNameTable* class_name_table_init(void* memory, uint32_t range);

// Gives out a new slot number (above every one given before), or -1 when
// there is none.
using NewClassNameSlot = int64_t (*)(void* context);

// The engine's slot number for the name (`hash` nonzero). A new name takes
// the number `new_slot` gives and a copy of its bytes from `arena` (the
// caller holds its lock). -1 when the table is full, `new_slot` gives none
// or the copy cannot be allocated; the table is then unchanged.
int64_t class_name_slot(ClassNameTable* table, ShmArena* arena, const char* name,
                        uint32_t length, uint64_t hash, NewClassNameSlot new_slot,
                        void* context);

}  // namespace lf
