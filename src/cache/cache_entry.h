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

// The fields fall in three runs, so that what every hit writes shares no
// cache line with what lookups read. Blocks are only 8-byte aligned, so a
// line holding the written run [56, 68) starts at offset 0 at the earliest
// (the counters last in it) and ends at offset 128 at the latest (the ttl
// first in it): the cold fields, which no hit reads, and padding fill
// [0, 56) and [68, 128), and the fields lookups and hits read begin at 128.
// A hit's atomic add on the counters then takes no line away from another
// worker's chain walk, stamp check or restore.
struct CacheEntry {
  // -- Not read by a hit.
  uint32_t ts;               // when the script was stored
  uint32_t size;             // bytes of the whole block
  int32_t reloads;           // times stored under this key
  uint32_t layout;           // the block layout and engine build it was made for
  CacheEntry* removed_next;  // next on the removed list
  // The directory's generation at which the entry left the table; it may be
  // freed once no lock-free lookup that started before it is still running.
  uint64_t retired_at;
  // Blocks that processes built from this entry while they used it (its
  // classes as the engine runs them, see owned_block.h), freed with it.
  // Linked under the directory's locks.
  OwnedBlock* owned_blocks;
  uint8_t removed;  // 1: no longer reachable through the table
  uint8_t cold_padding[15];
  // -- Written by every hit.
  // Low 32 bits: holds that no holder slot records (bits 0-30, rare) and
  // the removed bit (bit 31, entry_removed_bit); high 32 bits: times handed
  // to a request. One word so that such a hold changes both with one atomic
  // operation.
  uint64_t counters;
  uint32_t ttl;  // expiry time; 0: never
  uint32_t written_padding[15];
  // -- Read by lookups and hits; immutable once published but for `next`.
  CacheEntry* next;   // next in the bucket chain
  uint32_t hash;      // of key
  int32_t file_size;  // st_size of the script when the entry was made
  uint32_t mtime;     // st_mtime of the script when the entry was made, cut to 32 bits
  // One past the highest class-entry cache slot its class-name strings carry
  // (0: none), set when they get their slots; a request whose table was
  // widened past it may use them (see restore/shared_slots.h). Not part of
  // a cache file: a block read from one gets its slots anew.
  uint32_t class_name_slot_end;
  // Unique among the blocks of the segment, given when the entry is
  // published; 0 for a block that is not. Processes that keep copies of a
  // block's classes know by it that an address still holds the same block.
  uint64_t serial;
  void* op_array;   // the stored main op array
  void* functions;  // the stored functions
  void* classes;    // the stored classes
  void* warnings;   // what the script's compile warned, first record; or null
  // The first of the blocks in owned_blocks: the entry's classes, ready to
  // declare. Set once, under the directory's locks, with a release store;
  // read with acquire loads.
  void* class_set;
  uint8_t auto_globals;  // the auto-globals the script names (AutoGlobal bits)
  // The version of the script file the entry was made from, in full.
  FileStamp stamp;
  char key[1];  // the script's full path, zero-terminated, inline
};

// Entries lie at 8-byte aligned addresses (the allocator's alignment), so a
// line holding byte b of an entry starts at an offset that is a multiple of
// 8 in [b - 56, b] (lines are 64 bytes).
constexpr size_t cache_entry_alignment = 8;
constexpr size_t cache_line_size = 64;
static_assert(alignof(CacheEntry) == cache_entry_alignment);
constexpr size_t entry_written_begin = offsetof(CacheEntry, counters);
constexpr size_t entry_written_end = offsetof(CacheEntry, ttl) + sizeof(uint32_t);
static_assert(entry_written_begin % cache_entry_alignment == 0);
// No line holding a written byte starts before the entry...
static_assert(entry_written_begin >= cache_line_size - cache_entry_alignment);
// ...or reaches the fields lookups read.
static_assert((entry_written_end - 1) / cache_entry_alignment * cache_entry_alignment +
                  cache_line_size <=
              offsetof(CacheEntry, next));
static_assert(offsetof(CacheEntry, ttl) == offsetof(CacheEntry, counters) + 8);
static_assert(offsetof(CacheEntry, removed) < offsetof(CacheEntry, counters));
static_assert(offsetof(CacheEntry, next) == 128);
static_assert(offsetof(CacheEntry, stamp) == 208);
static_assert(offsetof(CacheEntry, key) == 248);

// Bytes of an entry's fixed fields plus a key of `key_length` characters and
// its terminating zero.
constexpr size_t cache_entry_size(size_t key_length) {
  return offsetof(CacheEntry, key) + key_length + 1;
}

}  // namespace lf
