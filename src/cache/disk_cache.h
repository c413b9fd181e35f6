// The disk cache on the engine's side: cache file names from the key's MD5
// digest, writing a stored block to its file, and loading a block from its
// file into shared memory (published) or request memory (this request
// only). Engine-facing; the file format and its checks are in disk_file.h,
// the block's check and relocation in restore/fixup_block.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/cache_entry.h"
#include "platform/stat32.h"

namespace lf {

// Raised whenever the layout of docs/block-format.md or of the cache file
// around it changes (7: the entry keeps the file stamp): files written with
// another layout are then deleted by their first reader. (8: the ops' handler
// choices.)
constexpr uint32_t block_layout_version = 8;

// The word that cache blocks of this build carry: a hash of the engine's
// build, its version, its VM kind, the sizes of the records a block holds,
// the observer switch, the pass mask of the engine's optimizer (with the
// facts of this process its passes read), block_layout_version and the
// designed optimizer's version.
uint32_t disk_layout_word();

// Reads the server's secret for the cache files' MAC from `key_file`, made
// when it does not exist yet; an empty `key_file` names
// cache_dir/<effective uid>.key. Called at module start-up, while the server
// still runs as the user that started it (a worker that dropped to another
// user keeps the secret in memory and cannot read the file). False, with the
// reason in *error, when there is no usable key: no cache file may then be
// read or written.
bool load_cache_file_key(const char* key_file, const char* cache_dir, std::string* error);

// Whether cache file names below `cache_dir` fit the path buffers for any
// user id.
bool cache_dir_fits(const char* cache_dir);

// The tree of cache files of the running user: cache_dir/<effective uid>,
// made (mode 0700, with its hash directories) when the process first uses it
// as that user; null without a cache directory or when the path is too long.
// Each user reads and writes only a tree it owns (disk_file.h checks that).
const char* user_cache_dir();

// The cache file name of `key` below `cache_dir` (disk_path_size bytes);
// false when it does not fit.
bool disk_cache_file_name(char* out, const char* cache_dir, const char* key);

// Writes the filled block to its cache file in the running user's tree.
// Sets the block's first word to its own address (the relocation base of its
// reader) and its layout word. 1 when header and payload were written
// completely; 0 otherwise (a file that could not be created is logged).
int disk_cache_write(CacheEntry* entry);

// Request memory for a block that is not in shared memory, or null when it
// would take the request over its memory limit (the engine would end it).
void* request_memory_block(size_t size);

// Loads the cache file of `key`, checked and relocated, into shared memory
// (published, hits 1, held by this request) or, when shared memory is full,
// into request memory (never published, removed 1: it serves this request
// only). Deletes the file when it is damaged, foreign, invalid or stale.
// Null when there is no usable file. The caller holds the result.
CacheEntry* disk_cache_load(const char* key, const Stat32& stat);

}  // namespace lf
