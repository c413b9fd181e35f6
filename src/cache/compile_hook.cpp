#include "cache/compile_hook.h"

#include <cstring>
#include <utility>

#include "base/globals.h"
#include "base/log.h"
#include "base/process_settings.h"
#include "cache/cache_header.h"
#include "cache/compile_for_cache.h"
#include "cache/directory.h"
#include "cache/file_stamp.h"
#include "cache/filter.h"
#include "cache/identify_script.h"
#include "cache/resolve_path.h"
#include "cache/restore_script.h"
#include "cache/script_key.h"
#include "cache/thread_holds.h"
#include "platform/file_access.h"
#include "shm/allocator.h"
#include "store/lf_store.h"

namespace lf {

zend_op_array* (*engine_compile_file)(zend_file_handle*, int) = nullptr;
zend_result (*engine_stream_open)(zend_file_handle*) = nullptr;

namespace {

// Identification filled the stat data (a file's mode is never 0). The
// switch first: it is off on a server.
void warn_if_mtime_in_future(const Stat32& stat, const zend_file_handle* handle) {
  if (process_settings.debug > 0 && stat.mode != 0 && stat.mtime >= LF_G(request_time)) {
    log_debug(
        "LANTERNFORGE: Warning: \"%s\" is cached but it's mtime is in the future.\n",
        ZSTR_VAL(handle->filename));
  }
}

// Whether the process may read the identified script, as its own open of the
// file would find. A handle the engine holds open already was read.
bool may_serve_to_process(const zend_file_handle* handle, const char* key,
                          const Stat32& stat) {
  return !process_settings.check_permission || handle->type != ZEND_HANDLE_FILENAME ||
         platform::may_read(key, &stat);
}

// may_serve_to_process for the entry an open found. A "yes" for a path
// resolved from the process's remembered resolutions is kept with the
// resolution, for the entry's version of the file, which the stat just
// showed: the next open of the same version needs neither the kernel nor
// the thread's memo (see memo_for). `version_checked`: the lookup
// found the entry made from the version `stat` describes already.
bool may_serve_found(const zend_file_handle* handle, const CacheEntry* entry,
                     const char* key, const Stat32& stat, bool version_checked) {
  if (!process_settings.check_permission || handle->type != ZEND_HANDLE_FILENAME) {
    return true;
  }
  ResolutionMemo* memo = memo_for(handle->opened_path);
  uint64_t* verdict = memo != nullptr ? &memo->read_verdict : nullptr;
  if (verdict == nullptr || entry->serial == 0 || stat.mode == 0 ||
      (!version_checked && !(entry->stamp == file_stamp_of(stat)))) {
    return platform::may_read(key, &stat);
  }
  if (*verdict == entry->serial) {
    return true;
  }
  if (!platform::may_read_unremembered(key, &stat)) {
    return false;
  }
  *verdict = entry->serial;
  return true;
}

// Whether the cache may serve this handle at all. Inline: every open and
// compile asks.
[[gnu::always_inline]] inline bool cache_serves(const zend_file_handle* handle) {
  return LF_G(enable) && cache_header != nullptr && switch_on(cache_header->caching_on) &&
         !arena_damaged(cache_header->arena) && handle->filename != nullptr &&
         (LF_G(filter_list) == nullptr ||
          filter_allows(LF_G(filter_list), ZSTR_VAL(handle->filename)));
}

// The engine initialises an auto-global (building $_SERVER, say) when its
// compiler meets the name; a script served from the cache is not compiled,
// so the names its compile met (recorded in its entry) are initialised here.
void initialise_auto_globals(uint8_t names) {
  for (; names != 0; names &= static_cast<uint8_t>(names - 1)) {
    const int i = __builtin_ctz(names);
    if (i < auto_global_count) {
      zend_is_auto_global_str(auto_global_names[i], std::strlen(auto_global_names[i]));
    }
  }
}

// A hit leaves the handle as a compile would: with an opened path, and, for
// a handle that was only a file name, marked as opened, so that the engine
// records the file among the included ones. Open streams and files are left
// alone (their destructors close what the handle holds). `lasting`, an
// interned string of the key that outlives the request (or null), is used
// as it stands: the included files are keyed by it without hashing it again.
void mark_handle_as_opened(zend_file_handle* handle, const char* key,
                           zend_string* lasting) {
  if (handle->opened_path != nullptr || handle->type != ZEND_HANDLE_FILENAME) {
    return;
  }
  handle->handle.stream.handle = reinterpret_cast<void*>(1);
  handle->opened_path =
      lasting != nullptr ? lasting : zend_string_init(key, std::strlen(key), 0);
}

// A hit leaves the handle as a compile would and declares what the
// compile's binding would.
[[gnu::always_inline]] inline void finish_hit(zend_file_handle* handle,
                                              zend_op_array* op_array, const char* key,
                                              uint8_t auto_globals,
                                              zend_string* lasting = nullptr) {
  initialise_auto_globals(auto_globals);
  if (process_settings.debug & 1) {
    log_debug("LANTERNFORGE hit: \"%s\"\n", ZSTR_VAL(op_array->filename));
  }
  mark_handle_as_opened(handle, key, lasting);
  // As after a compile; a binding that fails is a fatal error of the
  // request, reported at the class.
  bind_delayed_classes(op_array);
}

// The compile of a handle whose open was skipped because it found `found`
// (held by the request, fresh, and allowed to the process): the entry
// served under its own key, which lives as long as the request holds it.
// When it cannot be served, the engine's compiler opens the file after all:
// the path given to the handle then comes from that open.
zend_op_array* serve_found(zend_file_handle* handle, int type, CacheEntry* found,
                           int32_t reloads) {
  uint8_t auto_globals = 0;
  bool names_taken = false;
  zend_op_array* op_array = restore_entry(found, found->key, &auto_globals, &names_taken);
  if (op_array != nullptr && !names_taken) {
    finish_hit(handle, op_array, found->key, auto_globals);
    return op_array;
  }
  if (handle->type == ZEND_HANDLE_FILENAME && handle->opened_path != nullptr) {
    zend_string_release(handle->opened_path);
    handle->opened_path = nullptr;
  }
  if (names_taken) {
    return compile_with_engine(handle, type);
  }
  return compile_and_store(handle, type, reloads, Stat32{});
}

// The compile of a handle whose open found nothing to serve: the script is
// identified here and served from the directory or the cache file, or
// compiled (and stored). Out of line: a hit found by the open, the common
// case, then runs through a smaller function.
[[gnu::noinline]] zend_op_array* serve_unfound(zend_file_handle* handle, int type,
                                               int32_t reloads, bool try_disk) {
  char key[key_buffer_size];
  Stat32 stat{};
  // The engine's resolution of the handle's name, when it is the key and a
  // remembered resolution (interned, valid until the next request starts):
  // held by nothing, so that a bail-out while restoring leaks nothing.
  zend_string* lasting = nullptr;
  uint32_t hash = 0;
  zend_string* resolved = nullptr;
  const bool identified =
      cache_serves(handle) && identify_script(handle, key, &stat, &resolved) == 0;
  if (resolved != nullptr) {
    hash = static_cast<uint32_t>(ZSTR_H(resolved));
    if (ZSTR_IS_INTERNED(resolved)) {
      lasting = resolved;
    } else {
      zend_string_release(resolved);
    }
  } else if (identified) {
    hash = directory_hash(key, std::strlen(key));
  }
  if (!identified || !may_serve_to_process(handle, key, stat)) {
    // A script the process may not read is neither served nor stored: the
    // engine's own open reports why.
    return compile_with_engine(handle, type);
  }
  warn_if_mtime_in_future(stat, handle);
  uint8_t auto_globals = 0;
  bool names_taken = false;
  // A remembered resolution keeps the lookup of its path too.
  ResolutionMemo* memo = lasting != nullptr ? memo_for(lasting) : nullptr;
  zend_op_array* op_array = restore_script(&reloads, key, hash, LF_G(request_time), stat,
                                           try_disk, &auto_globals, &names_taken,
                                           memo != nullptr ? &memo->lookup : nullptr);
  if (names_taken) {
    return compile_with_engine(handle, type);
  }
  if (op_array != nullptr) {
    finish_hit(handle, op_array, key, auto_globals, lasting);
    return op_array;
  }
  return compile_and_store(handle, type, reloads, stat);
}

}  // namespace
}  // namespace lf

extern "C" ZEND_DLEXPORT zend_op_array* lanternforge_compile_file(
    zend_file_handle* handle, int type) {
  using namespace lf;
  // What the open of this handle found (include_once, say, or the server's
  // open of its primary script): a hit, or the reloads of a stale entry.
  OpenFinding finding = nothing_found;
  if (LF_G(opened_primary).handle == handle) {
    finding = std::exchange(LF_G(opened_primary), nothing_found);
  } else if (LF_G(opened).handle == handle) {
    finding = LF_G(opened);
  }
  LF_G(opened) = nothing_found;
  // Its open tried the cache file already.
  const bool try_disk =
      LF_G(disk_missed_handle) != handle || LF_G(disk_missed_name) != handle->filename;
  LF_G(disk_missed_handle) = nullptr;
  LF_G(disk_missed_name) = nullptr;
  if (finding.entry != nullptr) {
    return serve_found(handle, type, finding.entry, finding.reloads);
  }
  return serve_unfound(handle, type, finding.reloads, try_disk);
}

namespace lf {
namespace {

// Whether the running op is an include_once or require_once: the engine then
// opens the file only to learn its path, and compiles it right after.
bool opening_for_include_once() {
  const zend_execute_data* frame = EG(current_execute_data);
  if (frame == nullptr || frame->func == nullptr || !ZEND_USER_CODE(frame->func->type) ||
      frame->opline == nullptr || frame->opline->opcode != ZEND_INCLUDE_OR_EVAL) {
    return false;
  }
  const uint32_t kind = frame->opline->extended_value;
  return kind == ZEND_INCLUDE_ONCE || kind == ZEND_REQUIRE_ONCE;
}

}  // namespace
}  // namespace lf

// The engine opens a file before compiling it when it must know its path
// first (include_once, require_once), and the server opens the primary
// script before it runs it. A file the cache holds, in shared memory or in
// its cache file, is not opened then: the handle gets the file's path as its
// opened path and the entry found (or loaded) is held for the compile that
// follows. Every other open (by the engine's compiler, the ini parser...)
// reads the file and is left to the engine.
extern "C" ZEND_DLEXPORT zend_result lanternforge_stream_open(zend_file_handle* handle) {
  using namespace lf;
  LF_G(disk_missed_handle) = nullptr;
  LF_G(disk_missed_name) = nullptr;
  const bool primary = handle->primary_script;
  if (LF_G(engine_compiling) > 0 || handle->opened_path != nullptr ||
      handle->buf != nullptr || !cache_serves(handle) ||
      (!primary &&
       (ZSTR_VAL(handle->filename)[0] != '/' || !opening_for_include_once()))) {
    return engine_stream_open(handle);
  }
  // The engine resolved this path (symbolic links included) just before:
  // it is the script's key. The server resolved the primary script's path
  // before it asked for the open; resolved again, it comes from the
  // remembered resolutions.
  handle->opened_path = primary ? resolve_primary_path(handle->filename)
                                : zend_string_copy(handle->filename);
  if (handle->opened_path == nullptr) {
    return engine_stream_open(handle);
  }
  // The engine opens no path with a zero byte in it: the string is the key.
  const char* key = ZSTR_VAL(handle->opened_path);
  Stat32 stat;  // filled by identify_resolved_path, and read only when it says true
  CacheEntry* entry = nullptr;
  int32_t reloads = 1;
  bool version_checked = false;
  if (identify_resolved_path(handle->opened_path, &stat)) {
    // The key's hash: an include's path has it already (the engine's list
    // of included files), a remembered resolution too.
    const auto hash = static_cast<uint32_t>(zend_string_hash_val(handle->opened_path));
    ResolutionMemo* memo = memo_for(handle->opened_path);
    entry = cache_lookup_hashed(request_holds(), key, hash, stat, &reloads,
                                entry_ttl(LF_G(request_time)), LF_G(check_mtime) != 0,
                                &version_checked, memo != nullptr ? &memo->lookup : nullptr);
    // Loaded here, the cache file spares the engine's open of the script
    // (an open, a stat and a close) and the compile hook's identification.
    if (entry == nullptr) {
      entry = load_held_from_disk(key, stat);
      if (entry == nullptr) {
        LF_G(disk_missed_handle) = handle;
        LF_G(disk_missed_name) = handle->filename;
      }
    }
  }
  // Held until the request ends, but not served: the engine's own open
  // reports why.
  if (entry != nullptr && !may_serve_found(handle, entry, key, stat, version_checked)) {
    entry = nullptr;
  }
  if (entry != nullptr || reloads > 1) {
    (primary ? LF_G(opened_primary) : LF_G(opened)) = OpenFinding{handle, entry, reloads};
  }
  if (entry == nullptr) {
    zend_string_release(handle->opened_path);
    handle->opened_path = nullptr;
    return engine_stream_open(handle);
  }
  warn_if_mtime_in_future(stat, handle);  // the compile hook will not identify it again
  return SUCCESS;
}
