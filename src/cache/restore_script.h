// Serving a script from the cache: the entry found in shared memory (or
// loaded from its cache file) is rebuilt for the request, its compile's
// warnings emitted again, its classes and functions declared. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstdint>

#include "cache/cache_entry.h"
#include "cache/directory.h"
#include "platform/stat32.h"

namespace lf {

// The cached op array for `key` (whose directory_hash is `hash`), restored
// for this request, or null: the
// entry in shared memory or, when there is none and `try_disk` is set, the
// one loaded from its cache file. On a stale entry *reloads becomes its
// reloads + 1; otherwise it keeps the caller's value (1, or what the open
// found stale). The request holds the entry until its end. *auto_globals
// receives the auto-globals the script names. *names_taken is set when the
// entry's classes would take names the request has already, or its class
// names carry slots the request may not use (class_name_slots_usable); the
// script is then left to the engine's compiler. Classes bound early
// (bind_delayed_classes) are the caller's to bind. `memo`, unless null, is
// the key's remembered lookup (directory.h).
zend_op_array* restore_script(int32_t* reloads, const char* key, uint32_t hash,
                              uint32_t request_time, const Stat32& stat, bool try_disk,
                              uint8_t* auto_globals, bool* names_taken,
                              LookupMemo* memo = nullptr);

// The entry of `key` loaded from its cache file (disk_cache_load) and held
// by the request until its end, or null (always without a disk cache).
CacheEntry* load_held_from_disk(const char* key, const Stat32& stat);

// The script of an entry the request holds, restored for this request, or
// null (see restore_script).
zend_op_array* restore_entry(const CacheEntry* entry, const char* key, uint8_t* auto_globals,
                             bool* names_taken);

// Binds each class the script declares with a delayed binding whose parent
// exists now, as a compile of the script would have bound it.
void bind_delayed_classes(const zend_op_array* op_array);

}  // namespace lf
