// The bookkeeping fields at the start of every cache block, followed by the
// script's key inline. The stored script (op arrays, functions, classes)
// follows in the same block. Host-independent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

struct CacheEntry {
  CacheEntry* next;   // next in the bucket chain, or on the removed list
  uint32_t hash;      // of key
  int32_t file_size;  // st_size of the script when the entry was made
  uint32_t mtime;     // st_mtime of the script when the entry was made
  uint32_t ttl;       // expiry time; 0: never
  uint32_t ts;        // when the script was stored
  uint32_t size;      // bytes of the whole block
  int32_t hits;       // times handed to a request
  int32_t reloads;    // times stored under this key
  int32_t use_count;  // requests holding the entry
  uint32_t layout;    // the block layout and engine build it was made for
  void* op_array;     // the stored main op array
  void* functions;    // the stored functions
  void* classes;      // the stored classes
  uint8_t removed;    // 1: no longer reachable through the table
  uint8_t auto_globals;  // the auto-globals the script names (AutoGlobal bits)
  // Unique among the blocks of the segment, given when the entry is
  // published; 0 for a block that is not. Processes that keep copies of a
  // block's classes know by it that an address still holds the same block.
  uint64_t serial;
  void* warnings;     // what the script's compile warned, first record; or null
  char key[1];        // the script's full path, zero-terminated, inline
};

static_assert(offsetof(CacheEntry, layout) == 44);
static_assert(offsetof(CacheEntry, op_array) == 48);
static_assert(offsetof(CacheEntry, removed) == 72);
static_assert(offsetof(CacheEntry, serial) == 80);
static_assert(offsetof(CacheEntry, warnings) == 88);

// Bytes of an entry's fixed fields plus a key of `key_length` characters and
// its terminating zero.
constexpr size_t cache_entry_size(size_t key_length) {
  return offsetof(CacheEntry, key) + key_length + 1;
}

}  // namespace lf
