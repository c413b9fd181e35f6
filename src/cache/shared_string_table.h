// The segment's table of shared strings: one copy of each short string that
// stored scripts use, so that equal names in different scripts are the same
// string.
//
// The engine finds a key in a hash table by the key's address first and
// compares bytes only when the addresses differ. A method name in one
// script's call and the same name in another script's class table are
// equal; when each script's block has its own copy, every such lookup
// compares bytes. Blocks that point their strings at this table's copies
// instead are found by address.
//
// The table's strings are never freed while the segment lives: blocks that
// point at them come and go without telling the table. They are written one
// after another into one region of the heap, reserved when the table is
// made (`region_size` bytes), so that they scatter no small permanent blocks
// over the heap and a string can be told to be one of them by its address;
// a string the region has no room for stays the block's own.
//
// Every operation runs under the directory's locks; nothing reads the table
// without them (hits read the strings, never the table). A process that
// dies halfway through an insert leaves at most an unused record or an
// unused place array behind: each change becomes visible through one store,
// made last. Host-independent: the caller says how a string's record looks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

struct ShmArena;

struct SharedStringPlace {
  uint64_t hash;    // of the string; 0: the place is free
  uint32_t length;  // of the string's bytes
  uint32_t record;  // offset of its record from the arena's start
};

struct SharedStringPlaces {
  uint32_t capacity;  // places that follow; a power of two
  uint32_t used;      // taken; at most half the capacity
  // capacity SharedStringPlace records follow.
};

struct SharedStringTable {
  uint32_t places;        // offset of the current SharedStringPlaces
  uint32_t header_bytes;  // of a record, before the string's bytes
  uint32_t region;        // offset of the strings' region
  uint32_t region_size;   // its bytes
  uint32_t region_used;   // bytes of it taken, from its start
  uint32_t pad;
};

// The longest string the table takes: names, not texts.
constexpr uint32_t shared_string_max_length = 128;

// Fills a new record (zeroed, 8-byte aligned, header_bytes + length + 1
// bytes) for the string; its bytes go at header_bytes, followed by a '\0'.
using WriteSharedString = void (*)(void* record, const char* bytes, uint32_t length,
                                   uint64_t hash, void* context);

// Allocates an empty table from `arena` (its lock taken here) for records
// of `header_bytes` before the string's bytes, with a region of
// `region_size` bytes for them; null when the heap has no room.
SharedStringTable* shared_string_table_create(ShmArena* arena, uint32_t region_size,
                                              uint32_t header_bytes);

// Whether `p` lies in the table's region: a record of the table, or part
// of one, that lasts as long as the segment.
inline bool in_shared_string_region(const SharedStringTable* table, const ShmArena* arena,
                                    const void* p) {
  const uintptr_t at =
      reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(arena);
  return at - table->region < table->region_size;
}

// The table's record of the string, made with `write` now when it has none;
// null when the string is longer than shared_string_max_length or there is
// no room. `hash` is nonzero. The directory's locks are held.
void* shared_string(SharedStringTable* table, ShmArena* arena, const char* bytes,
                    uint32_t length, uint64_t hash, WriteSharedString write,
                    void* context);

// Checks the table's invariants (every place's record inside the region's
// used part, each string once where a lookup finds it, the counts); null when
// all hold, else what is broken. The directory's locks are held.
const char* shared_string_table_check(const SharedStringTable* table,
                                      const ShmArena* arena);

}  // namespace lf
