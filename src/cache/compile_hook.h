// The compile hook: every script the engine is asked to compile passes
// through lanternforge_compile_file once module start-up has installed it.
// A cached script is rebuilt from the shared segment without compiling; any
// other is compiled by the engine into temporary tables, stored, and its
// declarations entered into the request's tables. lanternforge_stream_open
// spares the engine opening a file the cache serves. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstdint>

#include "cache/cache_entry.h"
#include "platform/stat32.h"
#include "store/lf_store.h"

namespace lf {

// The engine's compiler as found at module start-up.
extern zend_op_array* (*engine_compile_file)(zend_file_handle* handle, int type);
extern zend_result (*engine_stream_open)(zend_file_handle* handle);

// The cached op array for `key`, restored for this request, or null. On a
// stale entry *reloads becomes its reloads + 1. The request holds the entry
// until its end. *auto_globals receives the auto-globals the script names.
// *names_taken is set when the entry's classes would take names the request
// has already; the script is then left to the engine's compiler. Classes
// bound early (bind_delayed_classes) are the caller's to bind.
zend_op_array* restore_script(int32_t* reloads, const char* key, uint32_t request_time,
                              const Stat32& stat, uint8_t* auto_globals,
                              bool* names_taken);

// The script of an entry the request holds, restored for this request, or
// null (see restore_script).
zend_op_array* restore_entry(const CacheEntry* entry, const char* key,
                             uint8_t* auto_globals, bool* names_taken);

enum class StoreResult {
  stored,          // in the cache now
  already_cached,  // the cache holds this version of the file already (stored by another
                   // process)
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

// Frees the process's templates of the compile's tables (module shutdown).
void release_compile_tables();

// Binds each class the script declares with a delayed binding whose parent
// exists now, as a compile of the script would have bound it.
void bind_delayed_classes(const zend_op_array* op_array);

}  // namespace lf

extern "C" ZEND_DLEXPORT zend_result lanternforge_stream_open(zend_file_handle* handle);
extern "C" ZEND_DLEXPORT zend_op_array* lanternforge_compile_file(
    zend_file_handle* handle, int type);
