#include "cache/compile_hook.h"

#include <cstring>

#include "cache/cache_header.h"
#include "cache/directory.h"
#include "cache/disk_cache.h"
#include "cache/filter.h"
#include "cache/identify.h"
#include "cache/identify_script.h"
#include "restore/restore_op_array.h"
#include "shell/globals.h"
#include "shell/log.h"
#include "shell/process_settings.h"
#include "store/lf_store.h"

extern "C" {
#include "main/fopen_wrappers.h"
#include "zend_inheritance.h"
}

namespace lf {

zend_op_array* (*engine_compile_file)(zend_file_handle*, int) = nullptr;

namespace {

// Compile options for scripts compiled to be stored: nothing of other files,
// internal classes or run-time constants is baked into the code, and classes
// with parents are bound when the script runs.
constexpr uint32_t cache_compile_options =
    ZEND_COMPILE_IGNORE_INTERNAL_CLASSES | ZEND_COMPILE_DELAYED_BINDING |
    ZEND_COMPILE_IGNORE_OTHER_FILES | ZEND_COMPILE_NO_CONSTANT_SUBSTITUTION;

// The engine initialises an auto-global (building $_SERVER, say) when its
// compiler meets the name; a script served from the cache is not compiled,
// so the names its compile met (recorded in its entry) are initialised here.
void initialise_auto_globals(uint8_t names) {
  for (int i = 0; i < auto_global_count; ++i) {
    if (names & (1u << i)) {
      zend_is_auto_global_str(auto_global_names[i], std::strlen(auto_global_names[i]));
    }
  }
}

// A hit leaves the handle as a compile would: with an opened path, and, for
// a handle that was only a file name, marked as opened, so that the engine
// records the file among the included ones. Open streams and files are left
// alone (their destructors close what the handle holds).
void mark_handle_as_opened(zend_file_handle* handle, const char* key) {
  if (handle->opened_path != nullptr || handle->type != ZEND_HANDLE_FILENAME) {
    return;
  }
  handle->handle.stream.handle = reinterpret_cast<void*>(1);
  handle->opened_path = zend_string_init(key, std::strlen(key), 0);
}

// Runs the engine's compiler; true when it bailed out (a parse error, say).
bool compile_guarded(zend_file_handle* handle, int type, zend_op_array** result) {
  bool bailed = false;
  zend_try { *result = engine_compile_file(handle, type); }
  zend_catch { bailed = true; }
  zend_end_try();
  return bailed;
}

// The tables the compile sees hold the engine's internal functions and
// classes and nothing of other scripts: calls to internal functions compile
// as usual, and declaring an internal class's name fails as without the
// cache. The internal entries are gathered once per process into templates
// that each compile duplicates.
HashTable* internal_functions = nullptr;
HashTable* internal_classes = nullptr;

template <typename Entry>
HashTable* internal_entries(HashTable* source, bool (*is_internal)(const Entry*)) {
  auto* table = static_cast<HashTable*>(pemalloc(sizeof(HashTable), 1));
  zend_hash_init(table, zend_hash_num_elements(source), nullptr, nullptr, 1);
  zend_string* name;
  void* pointer;
  ZEND_HASH_MAP_FOREACH_STR_KEY_PTR(source, name, pointer) {
    if (name != nullptr && is_internal(static_cast<const Entry*>(pointer))) {
      zend_hash_add_new_ptr(table, name, pointer);
    }
  }
  ZEND_HASH_FOREACH_END();
  return table;
}

bool is_internal_function(const zend_function* f) { return f->type == ZEND_INTERNAL_FUNCTION; }
bool is_internal_class(const zend_class_entry* ce) { return ce->type == ZEND_INTERNAL_CLASS; }

// Request-memory tables for one compile; freed with zend_array_destroy.
HashTable* compile_function_table() {
  if (internal_functions == nullptr) {
    internal_functions = internal_entries<zend_function>(CG(function_table), is_internal_function);
  }
  return zend_array_dup(internal_functions);
}

HashTable* compile_class_table() {
  if (internal_classes == nullptr) {
    internal_classes = internal_entries<zend_class_entry>(CG(class_table), is_internal_class);
  }
  return zend_array_dup(internal_classes);
}

struct Redeclaration {
  zend_string* name = nullptr;       // the key that exists already
  zend_function* function = nullptr;  // the new function, or null
  zend_class_entry* ce = nullptr;     // the new class, or null
  uint32_t line = 0;
};

// Moves the compile's new functions and classes into the request's tables;
// the first name that exists there already is returned, and nothing after it
// is moved.
Redeclaration enter_declarations(HashTable* functions, HashTable* classes) {
  Redeclaration clash;
  zend_string* name;
  void* pointer;
  ZEND_HASH_MAP_FOREACH_STR_KEY_PTR(functions, name, pointer) {
    auto* function = static_cast<zend_function*>(pointer);
    if (function->type != ZEND_USER_FUNCTION || name == nullptr) {
      continue;
    }
    if (zend_hash_add_ptr(CG(function_table), name, function) == nullptr &&
        ZSTR_VAL(name)[0] != '\0') {
      clash = Redeclaration{name, function, nullptr, function->op_array.line_start};
      return clash;
    }
  }
  ZEND_HASH_FOREACH_END();
  ZEND_HASH_MAP_FOREACH_STR_KEY_PTR(classes, name, pointer) {
    auto* ce = static_cast<zend_class_entry*>(pointer);
    if (ce->type != ZEND_USER_CLASS || name == nullptr) {
      continue;
    }
    if (zend_hash_add_ptr(CG(class_table), name, ce) == nullptr && ZSTR_VAL(name)[0] != '\0') {
      clash = Redeclaration{name, nullptr, ce, ce->info.user.line_start};
      return clash;
    }
  }
  ZEND_HASH_FOREACH_END();
  return clash;
}

zend_op_array* compile_and_store(zend_file_handle* handle, int type, int32_t reloads,
                                 Stat32 stat) {
  HashTable* const temp_functions = compile_function_table();
  HashTable* const temp_classes = compile_class_table();

  HashTable* const saved_functions = CG(function_table);
  HashTable* const saved_compiler_classes = CG(class_table);
  HashTable* const saved_executor_classes = EG(class_table);
  const uint32_t saved_options = CG(compiler_options);
  CG(function_table) = temp_functions;
  CG(class_table) = temp_classes;
  EG(class_table) = temp_classes;
  if (LF_G(optimizer) && cache_header->optimizer_on) {
    LF_G(optimize_now) = 1;
  }
  CG(compiler_options) |= cache_compile_options;
  if (!process_settings.shm_only) {
    // Blocks go to cache files, which other servers (another SAPI, say) may
    // load: values of this process alone (PHP_SAPI, PHP_BINARY) stay lookups.
    CG(compiler_options) |= ZEND_COMPILE_WITH_FILE_CACHE;
  }

  // A compile that warns (a deprecation, say) is not stored: a hit could not
  // repeat its warnings.
  const bool recording = !EG(record_errors);
  if (recording) {
    zend_begin_record_errors();
  }
  zend_op_array* op_array = nullptr;
  const bool bailed = compile_guarded(handle, type, &op_array);
  const bool warned = !recording || EG(num_errors) > 0;
  if (recording) {
    EG(record_errors) = false;
    zend_free_recorded_errors();
  }
  CG(compiler_options) = saved_options;
  LF_G(optimize_now) = 0;
  // The request's tables are back before anything else can bail out.
  CG(function_table) = saved_functions;
  CG(class_table) = saved_compiler_classes;
  EG(class_table) = saved_executor_classes;
  if (bailed) {
    zend_array_destroy(temp_functions);
    zend_array_destroy(temp_classes);
    zend_bailout();
  }

  if (op_array != nullptr && handle->opened_path != nullptr && !warned) {
    const char* opened = ZSTR_VAL(handle->opened_path);
    bool have_stat = LF_G(check_mtime) && cache_header->check_mtime_on;
    if (!have_stat) {
      have_stat = platform::stat32(opened, &stat) == 0 && is_regular_file(stat);
    }
    if (have_stat) {
      if (store_script(opened, stat, reloads, op_array, temp_functions, temp_classes)) {
        log_debug("LANTERNFORGE %s: \"%s\"\n", reloads == 1 ? "cached" : "re-cached", opened);
      } else {
        log_debug("LANTERNFORGE can't cache: \"%s\"\n", opened);
      }
    }
  }

  const Redeclaration clash = enter_declarations(temp_functions, temp_classes);
  zend_array_destroy(temp_functions);
  zend_array_destroy(temp_classes);
  if (clash.name != nullptr) {
    CG(in_compilation) = 1;
    CG(compiled_filename) = handle->opened_path;
    CG(zend_lineno) = clash.line;
    if (clash.ce != nullptr) {
      raise_class_redeclaration(clash.ce);
    } else {
      raise_function_redeclaration(clash.name, &clash.function->op_array);
    }
  }
  if (op_array != nullptr) {
    bind_delayed_classes(op_array);
  }
  return op_array;
}


void release_block(void* block, bool shared) {
  if (shared) {
    arena_free(cache_header->arena, block);
  } else {
    efree(block);
  }
}

}  // namespace

void release_compile_tables() {
  for (HashTable** table : {&internal_functions, &internal_classes}) {
    if (*table != nullptr) {
      zend_hash_destroy(*table);
      pefree(*table, 1);
      *table = nullptr;
    }
  }
}

int store_script(const char* key, const Stat32& stat, int32_t reloads,
                 const zend_op_array* op_array, const HashTable* functions,
                 const HashTable* classes) {
  // A script that cannot be stored measures 0. An engine bail-out during the
  // measurement (memory exhausted, say) is a fatal error of the request and
  // goes on to the engine.
  const size_t size = calc_script_size(key, op_array, functions, classes);
  if (size == 0 || size > UINT32_MAX) {
    return 0;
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
    return 0;
  }
  std::memset(block, 0, size);
  auto* entry = static_cast<CacheEntry*>(block);
  const size_t used = copy_script(entry, key, std::strlen(key), op_array, functions);
  if (used != size) {
    release_block(block, shared);  // the walks disagree: never publish
    return 0;
  }
  entry->mtime = stat.mtime;
  entry->ts = request_time;
  entry->file_size = stat.size;
  entry->size = static_cast<uint32_t>(size);
  entry->reloads = reloads;
  if (!shared) {
    const int written = disk_cache_write(entry);
    release_block(block, false);
    return written;
  }
  entry->ttl = entry_ttl(request_time);
  if (to_disk) {
    disk_cache_write(entry);
  }
  if (cache_insert(entry) == 0) {
    arena_free(cache_header->arena, block);
    return 0;
  }
  return 1;
}

zend_op_array* restore_script(int32_t* reloads, const char* key, uint32_t request_time,
                              const Stat32& stat, uint8_t* auto_globals) {
  *reloads = 1;
  CacheEntry* entry =
      cache_lookup(key, stat, reloads, entry_ttl(request_time), LF_G(check_mtime) != 0);
  if (entry == nullptr && !process_settings.shm_only) {
    entry = disk_cache_load(key, stat);
  }
  if (entry == nullptr) {
    return nullptr;
  }
  remember_used_entry(&LF_G(used_entries), entry);
  if (entry->op_array == nullptr) {
    return nullptr;
  }
  if (php_check_open_basedir(key) != 0) {
    return nullptr;
  }
  auto* op_array = static_cast<zend_op_array*>(emalloc(sizeof(zend_op_array)));
  restore_op_array(op_array, static_cast<const zend_op_array*>(entry->op_array));
  *auto_globals = entry->auto_globals;
  // Every include declares the script's functions, as a compile does: a
  // second include of a script that declares functions fails as it would
  // without the cache.
  for (auto* decl = static_cast<const DeclEntry*>(entry->functions); decl != nullptr;
       decl = decl->next) {
    restore_function(decl, op_array->filename);
  }
  bind_delayed_classes(op_array);
  return op_array;
}

void bind_delayed_classes(const zend_op_array* op_array) {
  if (!(op_array->fn_flags & ZEND_ACC_EARLY_BINDING)) {
    return;
  }
  for (uint32_t i = 0; i < op_array->last; ++i) {
    const zend_op* op = &op_array->opcodes[i];
    if (op->opcode != ZEND_DECLARE_CLASS_DELAYED) {
      continue;
    }
    const zval* lcname = RT_CONSTANT(op, op->op1);
    zval* declared = zend_hash_find_known_hash(EG(class_table), Z_STR_P(lcname + 1));
    if (declared == nullptr || zend_hash_exists(EG(class_table), Z_STR_P(lcname))) {
      continue;
    }
    auto* parent = static_cast<zend_class_entry*>(
        zend_hash_find_ptr(EG(class_table), Z_STR_P(RT_CONSTANT(op, op->op2))));
    if (parent == nullptr || !(parent->ce_flags & ZEND_ACC_LINKED)) {
      continue;
    }
    zend_try_early_bind(Z_CE_P(declared), parent, Z_STR_P(lcname), declared);
  }
}

}  // namespace lf

extern "C" ZEND_DLEXPORT zend_op_array* lanternforge_compile_file(zend_file_handle* handle,
                                                                   int type) {
  using namespace lf;
  char key[key_buffer_size];
  Stat32 stat{};
  const int identified = identify_script(handle, key, &stat);
  const int allowed =
      handle->filename != nullptr ? filter_allows(LF_G(filter_list), ZSTR_VAL(handle->filename)) : 0;
  if (!LF_G(enable) || cache_header == nullptr || !cache_header->caching_on ||
      handle->filename == nullptr || identified != 0 || !allowed) {
    return engine_compile_file(handle, type);
  }
  // Identification filled the stat data (a file's mode is never 0).
  if (stat.mode != 0 && stat.mtime >= LF_G(request_time) && process_settings.debug > 0) {
    log_debug("LANTERNFORGE: Warning: \"%s\" is cached but it's mtime is in the future.\n",
              ZSTR_VAL(handle->filename));
  }
  int32_t reloads = 1;
  uint8_t auto_globals = 0;
  zend_op_array* op_array = restore_script(&reloads, key, LF_G(request_time), stat, &auto_globals);
  if (op_array != nullptr) {
    initialise_auto_globals(auto_globals);
    log_debug("LANTERNFORGE hit: \"%s\"\n", ZSTR_VAL(op_array->filename));
    mark_handle_as_opened(handle, key);
    return op_array;
  }
  return compile_and_store(handle, type, reloads, stat);
}
