// What the control functions and the information page do to the cache
// directory: empty it, free the removed entries, list the cached and the
// removed scripts, read its counters. Host-independent; the engine-facing
// functions call these.
//
// All of them work under the directory's locks (cache_mutex, then the
// cross-process lock). When the locks cannot be taken (the cross-process lock
// fails, or this thread holds one of them already), nothing is read or
// changed and they report it by returning 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache/holder_table.h"

namespace lf {

// One script as the listing functions show it.
struct ScriptRow {
  std::string file;
  uint32_t mtime;
  uint32_t ts;
  uint32_t ttl;
  uint32_t size;
  int32_t reloads;
  int32_t use_count;
  int32_t hits;
};

// Every entry leaves the hash table: an entry that a request holds goes to
// the removed list, any other is freed. 1, or 0 when the locks could not be
// taken (nothing changed).
int cache_clear();

struct PurgeResult {
  int locked;          // 0: the locks could not be taken, nothing changed
  uint32_t freed;      // removed entries freed
  uint32_t kept;       // removed entries still held by live processes
  uint32_t holds_given_back;  // holds of dead processes, dropped with their slots
};

// Gives back the holds of processes that no longer run (on every entry,
// cached or removed), then frees every removed entry that nobody holds and
// no running lookup may be reading. A removed entry that a live request
// still holds stays on the list, to be freed by that request's release:
// freeing it here would pull its block from under the running request.
PurgeResult cache_purge(HolderAliveFunction alive = holder_alive);

// Copies of the cached entries (bucket by bucket, chain order) or of the
// removed list (from its head), made under the locks so that the walk never
// follows a link into a freed entry. 0 when the locks could not be taken.
int list_cached_scripts(std::vector<ScriptRow>* rows);
int list_removed_scripts(std::vector<ScriptRow>* rows);

struct CacheCounters {
  uint32_t memory_size;
  uint32_t available;  // free bytes of the segment (0 when its lock failed)
  uint32_t cached_count;
  uint32_t removed_count;
};

// The figures of the information page: the free bytes first (the allocator
// takes the lock itself), then the counters under the directory's locks, so
// they are consistent with each other. Without the locks the counters are
// read as they are (single 32-bit reads).
CacheCounters read_cache_counters();

}  // namespace lf
