// The bookkeeping fields at the start of every cache block, followed by the
// script's key inline. The stored script (op arrays, functions, classes)
// follows in the same block. Host-independent.
//
// Once an entry is published in the directory, everything but its counters
// word, its ttl and its links is immutable: lock-free lookups read it while
// other processes hold it. The counters word and the ttl are only accessed
// atomically (entry_counters.h); `next` is written under the directory's
// locks with release stores and read with acquire loads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/file_stamp.h"

namespace lf {

struct OwnedBlock;

struct CacheEntry {
  CacheEntry* next;   // next in the bucket chain
  uint32_t hash;      // of key
  int32_t file_size;  // st_size of the script when the entry was made
  uint32_t mtime;     // st_mtime of the script when the entry was made, cut to 32 bits
  uint32_t ttl;       // expiry time; 0: never
  uint32_t ts;        // when the script was stored
  uint32_t size;      // bytes of the whole block
  // Low 32 bits: requests holding the entry (bits 0-30) and the removed bit
  // (bit 31, entry_removed_bit); high 32 bits: times handed to a request.
  // One word so that a hit changes both with one atomic operation.
  uint64_t counters;
  int32_t reloads;       // times stored under this key
  uint32_t layout;       // the block layout and engine build it was made for
  void* op_array;        // the stored main op array
  void* functions;       // the stored functions
  void* classes;         // the stored classes
  uint8_t removed;       // 1: no longer reachable through the table
  uint8_t auto_globals;  // the auto-globals the script names (AutoGlobal bits)
  // One past the highest class-entry cache slot its class-name strings carry
  // (0: none), set when they get their slots; a request whose table was
  // widened past it may use them (see restore/shared_slots.h). Not part of
  // a cache file: a block read from one gets its slots anew.
  uint32_t class_name_slot_end;
  // Unique among the blocks of the segment, given when the entry is
  // published; 0 for a block that is not. Processes that keep copies of a
  // block's classes know by it that an address still holds the same block.
  uint64_t serial;
  void* warnings;            // what the script's compile warned, first record; or null
  CacheEntry* removed_next;  // next on the removed list
  // The directory's generation at which the entry left the table; it may be
  // freed once no lock-free lookup that started before it is still running.
  uint64_t retired_at;
  // Blocks that processes built from this entry while they used it (its
  // classes as the engine runs them, see owned_block.h), freed with it.
  // Linked under the directory's locks.
  OwnedBlock* owned_blocks;
  // The first of them: the entry's classes, ready to declare. Set once, under
  // the directory's locks, with a release store; read with acquire loads.
  void* class_set;
  // The version of the script file the entry was made from, in full.
  FileStamp stamp;
  char key[1];  // the script's full path, zero-terminated, inline
};

static_assert(offsetof(CacheEntry, counters) == 32);
static_assert(offsetof(CacheEntry, counters) % 8 == 0);
static_assert(offsetof(CacheEntry, layout) == 44);
static_assert(offsetof(CacheEntry, op_array) == 48);
static_assert(offsetof(CacheEntry, removed) == 72);
static_assert(offsetof(CacheEntry, class_name_slot_end) == 76);
static_assert(offsetof(CacheEntry, serial) == 80);
static_assert(offsetof(CacheEntry, warnings) == 88);
static_assert(offsetof(CacheEntry, retired_at) == 104);
static_assert(offsetof(CacheEntry, class_set) == 120);
static_assert(offsetof(CacheEntry, stamp) == 128);

// Bytes of an entry's fixed fields plus a key of `key_length` characters and
// its terminating zero.
constexpr size_t cache_entry_size(size_t key_length) {
  return offsetof(CacheEntry, key) + key_length + 1;
}

}  // namespace lf
