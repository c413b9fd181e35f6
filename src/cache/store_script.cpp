#include "cache/store_script.h"

#include <cstring>
#include <vector>

#include "cache/cache_header.h"
#include "cache/class_name_slots.h"
#include "cache/engine_strings.h"
#include "cache/directory.h"
#include "cache/disk_cache.h"
#include "cache/entry_counters.h"
#include "cache/file_stamp.h"
#include "cache/thread_holds.h"
#include "base/globals.h"
#include "base/process_settings.h"
#include "restore/shared_slots.h"

namespace lf {
namespace {

void release_block(void* block, bool shared) {
  if (shared) {
    arena_free(cache_header->arena, block);
  } else {
    efree(block);
  }
}

}  // namespace

void (*store_window_hook)(StoreWindow window) = nullptr;

StoreResult store_script(const char* key, const Stat32& stat, int32_t reloads,
                         const zend_op_array* op_array, const HashTable* functions,
                         const HashTable* classes, const CompileWarnings& warnings,
                         CacheEntry** held) {
  if (held != nullptr) {
    *held = nullptr;
  }
  if (store_window_hook != nullptr) {
    store_window_hook(StoreWindow::before_store);
  }
  // Several workers compile a script at once when it is new to the cache
  // (every cold start): the first to finish stores it, the others find its
  // entry here, or at the insert below, and keep the cache as it is.
  const uint32_t layout = disk_layout_word();
  if (cache_has_version(key, stat, layout)) {
    return StoreResult::already_cached;
  }
  // A script that cannot be stored measures 0. An engine bail-out during the
  // measurement (memory exhausted, say) is a fatal error of the request and
  // goes on to the engine.
  const size_t size = calc_script_size(key, op_array, functions, classes, warnings);
  if (size == 0 || size > UINT32_MAX) {
    return StoreResult::failed;
  }
  const uint32_t request_time = LF_G(request_time);
  void* block = arena_alloc(cache_header->arena, size);
  if (block == nullptr) {
    block = cache_alloc_with_prune(size, request_time);
  }
  const bool shared = block != nullptr;
  const bool to_disk = !process_settings.shm_only;
  if (!shared && to_disk) {
    block = request_memory_block(size);  // written to disk, then freed
  }
  if (block == nullptr) {
    return StoreResult::failed;
  }
  std::memset(block, 0, size);
  auto* entry = static_cast<CacheEntry*>(block);
  std::vector<zend_string*> class_names;
  const size_t used = copy_script(entry, size, key, std::strlen(key), op_array, functions,
                                  classes, warnings, &class_names);
  if (used != size) {
    release_block(block, shared);  // the walks disagree: never publish
    return StoreResult::failed;
  }
  set_entry_file(entry, stat);
  entry->ts = request_time;
  entry->size = static_cast<uint32_t>(size);
  entry->reloads = reloads;
  entry->layout = layout;
  if (!shared) {
    const int written = disk_cache_write(entry);
    release_block(block, false);
    return written != 0 ? StoreResult::stored : StoreResult::failed;
  }
  entry->ttl = entry_ttl(request_time);
  if (to_disk) {
    disk_cache_write(entry);  // the file's class names carry no slot
  }
  // An entry with slots given during this request is this request's to use
  // only as its own, which needs it held until the request ends.
  const bool own_names = give_class_name_slots(entry, class_names);
  use_engine_strings(entry, size);  // after the file is written: addresses of this server
  const bool hold = held != nullptr || own_names;
  // Not hit; held (recorded, or counted here) when `hold`.
  set_counters(entry, 0, hold && !record_own_hold(entry) ? 1 : 0);
  if (store_window_hook != nullptr) {
    store_window_hook(StoreWindow::before_insert);
  }
  const int inserted = cache_insert(entry);
  if (inserted != 1) {
    forget_own_hold(entry);
    arena_free(cache_header->arena, block);
    return inserted == 2 ? StoreResult::already_cached : StoreResult::failed;
  }
  if (hold) {
    hold_own_entry(request_holds(), entry);
  }
  if (own_names) {
    note_own_class_name_entry(entry);
  }
  if (held != nullptr) {
    *held = entry;
  }
  return StoreResult::stored;
}

}  // namespace lf
