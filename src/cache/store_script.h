// Storing a compiled script: sized, copied into one block (in shared memory,
// or in request memory for the disk alone), written to its cache file and
// published in the directory, unless the cache holds the same version of the
// file already. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstdint>

#include "cache/cache_entry.h"
#include "platform/stat32.h"
#include "store/lf_store.h"

namespace lf {

enum class StoreResult {
  stored,          // in the cache now
  already_cached,  // the cache holds this version of the file already (another
                   // process stored it)
  failed,          // not stored
};

// Stores the compiled script under `key`, made from the version of the file
// that `stat` describes, unless the cache holds that version already. With
// `held`, a script published in shared memory by this store is held by the
// request (until its end) and *held receives its entry; else *held is null.
StoreResult store_script(const char* key, const Stat32& stat, int32_t reloads,
                         const zend_op_array* op_array, const HashTable* functions,
                         const HashTable* classes, const CompileWarnings& warnings,
                         CacheEntry** held = nullptr);

// Test hook: called by store_script, when set, before it looks for the
// version it stores and again before it publishes the entry.
enum class StoreWindow { before_store, before_insert };
extern void (*store_window_hook)(StoreWindow window);

}  // namespace lf
