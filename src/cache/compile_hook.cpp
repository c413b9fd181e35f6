#include "cache/compile_hook.h"

#include <cstring>
#include <vector>

#include "cache/cache_header.h"
#include "cache/class_name_slots.h"
#include "cache/directory.h"
#include "cache/disk_cache.h"
#include "cache/entry_counters.h"
#include "cache/file_stamp.h"
#include "cache/filter.h"
#include "cache/identify.h"
#include "cache/identify_script.h"
#include "platform/file_access.h"
#include "restore/restore_class.h"
#include "restore/restore_op_array.h"
#include "restore/shared_classes.h"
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
zend_result (*engine_stream_open)(zend_file_handle*) = nullptr;

namespace {

// The engine's compiler, for a file the cache does not serve. While it runs,
// every file it opens is opened (see lanternforge_stream_open). A bail-out
// leaves the count raised for the rest of the request, which only turns the
// shortcut off.
zend_op_array* compile_with_engine(zend_file_handle* handle, int type) {
  ++LF_G(engine_compiling);
  zend_op_array* op_array = engine_compile_file(handle, type);
  --LF_G(engine_compiling);
  return op_array;
}

// Identification filled the stat data (a file's mode is never 0).
void warn_if_mtime_in_future(const Stat32& stat, const zend_file_handle* handle) {
  if (stat.mode != 0 && stat.mtime >= LF_G(request_time) && process_settings.debug > 0) {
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

// Whether the cache may serve this handle at all.
bool cache_serves(const zend_file_handle* handle) {
  return LF_G(enable) && cache_header != nullptr && cache_header->caching_on &&
         !arena_damaged(cache_header->arena) && handle->filename != nullptr &&
         filter_allows(LF_G(filter_list), ZSTR_VAL(handle->filename));
}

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
  zend_try { *result = compile_with_engine(handle, type); }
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

bool is_internal_function(const zend_function* f) {
  return f->type == ZEND_INTERNAL_FUNCTION;
}
bool is_internal_class(const zend_class_entry* ce) {
  return ce->type == ZEND_INTERNAL_CLASS;
}

// Request-memory tables for one compile; freed with zend_array_destroy.
HashTable* compile_function_table() {
  if (internal_functions == nullptr) {
    internal_functions =
        internal_entries<zend_function>(CG(function_table), is_internal_function);
  }
  return zend_array_dup(internal_functions);
}

HashTable* compile_class_table() {
  if (internal_classes == nullptr) {
    internal_classes =
        internal_entries<zend_class_entry>(CG(class_table), is_internal_class);
  }
  return zend_array_dup(internal_classes);
}

// Whether a class of the compile would take a key the request's class table
// has already: a name (the compiler would have declared the class at run
// time and failed there) or a run-time key of an earlier include.
bool class_keys_taken(HashTable* classes) {
  zend_string* name;
  void* pointer;
  ZEND_HASH_MAP_FOREACH_STR_KEY_PTR(classes, name, pointer) {
    if (static_cast<zend_class_entry*>(pointer)->type == ZEND_USER_CLASS &&
        name != nullptr && zend_hash_exists(CG(class_table), name)) {
      return true;
    }
  }
  ZEND_HASH_FOREACH_END();
  return false;
}

// Frees the compile's own classes and takes them out of its table.
void discard_classes(HashTable* classes) {
  zend_string* name;
  zval* slot;
  std::vector<zend_string*> names;
  ZEND_HASH_MAP_FOREACH_STR_KEY_VAL(classes, name, slot) {
    if (static_cast<zend_class_entry*>(Z_PTR_P(slot))->type == ZEND_USER_CLASS) {
      destroy_zend_class(slot);
      names.push_back(name);
    }
  }
  ZEND_HASH_FOREACH_END();
  for (zend_string* key : names) {
    zend_hash_del(classes, key);
  }
}

// Frees what a compile for the cache made when the script is compiled again
// by the engine instead.
void discard_compile(zend_op_array* op_array, HashTable* functions, HashTable* classes) {
  void* pointer;
  ZEND_HASH_MAP_FOREACH_PTR(functions, pointer) {
    auto* function = static_cast<zend_function*>(pointer);
    if (function->type == ZEND_USER_FUNCTION) {
      destroy_op_array(&function->op_array);
    }
  }
  ZEND_HASH_FOREACH_END();
  discard_classes(classes);
  if (op_array != nullptr) {
    destroy_op_array(op_array);
    efree(op_array);
  }
}

// Whether two records of the engine's open-files list are the same opened
// file: the list holds copies of the handles, sharing their buffers.
int same_open_file(void* a, void* b) {
  const auto* x = static_cast<const zend_file_handle*>(a);
  const auto* y = static_cast<const zend_file_handle*>(b);
  return x->type == y->type && x->filename == y->filename && x->buf == y->buf;
}

// The engine's compiler records every handle it opens in its open-files
// list, as a copy that owns the buffer. Compiling the same handle again
// would record it twice and free its buffer twice at request end: the first
// record goes (without freeing anything) before the handle is compiled again.
void forget_open_record(zend_file_handle* handle) {
  if (!handle->in_list) {
    return;
  }
  const llist_dtor_func_t dtor = CG(open_files).dtor;
  CG(open_files).dtor = nullptr;
  zend_llist_del_element(&CG(open_files), handle, same_open_file);
  CG(open_files).dtor = dtor;
  handle->in_list = 0;
}

// Moves the compile's new functions and classes into the request's tables.
// A function whose name is taken is the engine's fatal error, at the
// function's first line, as in a compile.
void enter_declarations(HashTable* functions, HashTable* classes, zend_string* file) {
  zend_string* name;
  void* pointer;
  ZEND_HASH_MAP_FOREACH_STR_KEY_PTR(functions, name, pointer) {
    auto* function = static_cast<zend_function*>(pointer);
    if (function->type != ZEND_USER_FUNCTION || name == nullptr) {
      continue;
    }
    if (zend_hash_add_ptr(CG(function_table), name, function) == nullptr &&
        ZSTR_VAL(name)[0] != '\0') {
      // The fatal error ends the request; its memory goes with it.
      CG(in_compilation) = 1;
      CG(compiled_filename) = file;
      CG(zend_lineno) = function->op_array.line_start;
      raise_function_redeclaration(name, &function->op_array);
    }
  }
  ZEND_HASH_FOREACH_END();
  ZEND_HASH_MAP_FOREACH_STR_KEY_PTR(classes, name, pointer) {
    if (static_cast<zend_class_entry*>(pointer)->type == ZEND_USER_CLASS &&
        name != nullptr) {
      zend_hash_add_new_ptr(CG(class_table), name,
                            pointer);  // checked by class_keys_taken
    }
  }
  ZEND_HASH_FOREACH_END();
}

zend_op_array* compile_and_store(zend_file_handle* handle, int type, int32_t reloads,
                                 Stat32 stat) {
  HashTable* const temp_functions = compile_function_table();
  HashTable* const temp_classes = compile_class_table();

  // The compiler declares into the temporary tables. The executor's class
  // table stays the request's: the compiler binds a class early to a parent
  // it finds there, and a parent of the same file is found only in the
  // temporary table, so every class is stored as it declares itself.
  HashTable* const saved_functions = CG(function_table);
  HashTable* const saved_classes = CG(class_table);
  const uint32_t saved_options = CG(compiler_options);
  CG(function_table) = temp_functions;
  CG(class_table) = temp_classes;
  if (LF_G(optimizer) && cache_header->optimizer_on) {
    LF_G(optimize_now) = 1;
  }
  CG(compiler_options) |= cache_compile_options;
  if (!process_settings.shm_only) {
    // Blocks go to cache files, which other servers (another SAPI, say) may
    // load: values of this process alone (PHP_SAPI, PHP_BINARY) stay lookups.
    CG(compiler_options) |= ZEND_COMPILE_WITH_FILE_CACHE;
  }

  // The compile's messages (a deprecation, say) are stored with the script,
  // and every hit emits them again. A compile inside another recording (the
  // engine's linking, say) is not stored: its messages are not its own to
  // keep; nor is one after which an exception is pending (an error handler
  // threw).
  const bool recording = !EG(record_errors);
  if (recording) {
    zend_begin_record_errors();
  }
  zend_op_array* op_array = nullptr;
  CacheEntry* stored = nullptr;
  const bool bailed = compile_guarded(handle, type, &op_array);
  const bool storable = recording && EG(exception) == nullptr;
  if (recording) {
    EG(record_errors) = false;
  }
  const CompileWarnings warnings{EG(errors), recording ? EG(num_errors) : 0};
  CG(compiler_options) = saved_options;
  LF_G(optimize_now) = 0;
  // The request's tables are back before anything else can bail out.
  CG(function_table) = saved_functions;
  CG(class_table) = saved_classes;
  if (bailed) {
    if (recording) {
      zend_free_recorded_errors();
    }
    zend_array_destroy(temp_functions);
    zend_array_destroy(temp_classes);
    zend_bailout();
  }

  if (op_array != nullptr && handle->opened_path != nullptr && storable) {
    const char* opened = ZSTR_VAL(handle->opened_path);
    bool have_stat = LF_G(check_mtime) && cache_header->check_mtime_on;
    if (!have_stat) {
      have_stat = platform::stat32(opened, &stat) == 0 && is_regular_file(stat);
    }
    if (have_stat) {
      // A script with classes is held, so that this request can declare
      // them as every later hit will (see below).
      const bool hold = zend_hash_num_elements(temp_classes) >
                            zend_hash_num_elements(internal_classes) &&
                        shared_classes_enabled();
      switch (store_script(opened, stat, reloads, op_array, temp_functions, temp_classes,
                           warnings, hold ? &stored : nullptr)) {
        case StoreResult::stored:
          log_debug("LANTERNFORGE %s: \"%s\"\n", reloads == 1 ? "cached" : "re-cached",
                    opened);
          break;
        case StoreResult::already_cached:
          log_debug("LANTERNFORGE already cached: \"%s\"\n", opened);
          break;
        case StoreResult::failed:
          log_debug("LANTERNFORGE can't cache: \"%s\"\n", opened);
          break;
      }
    }
  }

  if (recording) {
    zend_free_recorded_errors();
  }
  if (class_keys_taken(temp_classes)) {
    // The engine's own compile reports the clash as without the cache.
    discard_compile(op_array, temp_functions, temp_classes);
    zend_array_destroy(temp_functions);
    zend_array_destroy(temp_classes);
    forget_open_record(handle);
    return compile_with_engine(handle, type);
  }
  // The stored classes, built once into shared memory for every worker, are
  // declared in place of the compiled ones: linking them here keeps what the
  // engine links for the workers' first hits, which then link nothing.
  zend_class_entry* const* prototypes = stored != nullptr && stored->classes != nullptr
                                            ? class_prototypes(stored)
                                            : nullptr;
  if (prototypes != nullptr) {
    discard_classes(temp_classes);
  }
  enter_declarations(temp_functions, temp_classes, handle->opened_path);
  zend_array_destroy(temp_functions);
  zend_array_destroy(temp_classes);
  if (prototypes != nullptr) {
    size_t index = 0;
    for (auto* decl = static_cast<const DeclEntry*>(stored->classes); decl != nullptr;
         decl = decl->next) {
      declare_prototype(decl, prototypes[index++]);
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
  give_class_name_slots(class_names);
  if (held != nullptr) {
    set_counters(entry, 0, 1);  // held, not hit; published with the entry
  }
  if (store_window_hook != nullptr) {
    store_window_hook(StoreWindow::before_insert);
  }
  const int inserted = cache_insert(entry);
  if (inserted != 1) {
    arena_free(cache_header->arena, block);
    return inserted == 2 ? StoreResult::already_cached : StoreResult::failed;
  }
  if (held != nullptr) {
    hold_own_entry(request_holds(), entry);
    *held = entry;
  }
  return StoreResult::stored;
}

zend_op_array* restore_script(int32_t* reloads, const char* key, uint32_t request_time,
                              const Stat32& stat, uint8_t* auto_globals,
                              bool* names_taken) {
  *reloads = 1;
  *names_taken = false;
  CacheEntry* entry = cache_lookup(request_holds(), key, stat, reloads,
                                   entry_ttl(request_time), LF_G(check_mtime) != 0);
  if (entry == nullptr && !process_settings.shm_only) {
    entry = disk_cache_load(key, stat);
    if (entry != nullptr) {
      hold_own_entry(request_holds(), entry);
    }
  }
  if (entry == nullptr) {
    return nullptr;
  }
  return restore_entry(entry, key, auto_globals, names_taken);
}

zend_op_array* restore_entry(const CacheEntry* entry, const char* key,
                             uint8_t* auto_globals, bool* names_taken) {
  *names_taken = false;
  if (entry->op_array == nullptr) {
    return nullptr;
  }
  if (php_check_open_basedir(key) != 0) {
    return nullptr;
  }
  const auto* classes = static_cast<const DeclEntry*>(entry->classes);
  if (class_names_taken(classes)) {
    *names_taken = true;
    return nullptr;
  }
  // What the compile emitted, emitted again.
  for (auto* warning = static_cast<const StoredWarning*>(entry->warnings);
       warning != nullptr; warning = warning->next) {
    zend_error_zstr_at(warning->type, warning->filename, warning->lineno,
                       warning->message);
  }
  auto* op_array = static_cast<zend_op_array*>(emalloc(sizeof(zend_op_array)));
  restore_op_array(op_array, static_cast<const zend_op_array*>(entry->op_array));
  *auto_globals = entry->auto_globals;
  // Every include declares the script's classes and functions, as a compile
  // does: a second include of a script that declares functions fails as it
  // would without the cache.
  zend_class_entry* const* prototypes = nullptr;
  if (classes != nullptr && entry->serial != 0 && shared_classes_enabled()) {
    prototypes = class_prototypes(entry);
  }
  size_t index = 0;
  for (const DeclEntry* decl = classes; decl != nullptr; decl = decl->next) {
    if (prototypes != nullptr) {
      declare_prototype(decl, prototypes[index++]);
    } else {
      restore_class(decl);
    }
  }
  for (auto* decl = static_cast<const DeclEntry*>(entry->functions); decl != nullptr;
       decl = decl->next) {
    restore_function(decl, op_array->filename);
  }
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
    // Errors of the binding are reported as the compiler reports them when
    // it binds early: at the class's declaration in the script's file.
    const zend_bool saved_in_compilation = CG(in_compilation);
    zend_string* const saved_filename = CG(compiled_filename);
    const uint32_t saved_lineno = CG(zend_lineno);
    CG(in_compilation) = 1;
    CG(compiled_filename) = op_array->filename;
    CG(zend_lineno) = op->lineno;
    zend_try_early_bind(Z_CE_P(declared), parent, Z_STR_P(lcname), declared);
    CG(in_compilation) = saved_in_compilation;
    CG(compiled_filename) = saved_filename;
    CG(zend_lineno) = saved_lineno;
  }
}

}  // namespace lf

extern "C" ZEND_DLEXPORT zend_op_array* lanternforge_compile_file(
    zend_file_handle* handle, int type) {
  using namespace lf;
  // A hit found when the engine opened this handle (include_once, say).
  CacheEntry* found = LF_G(found_handle) == handle ? LF_G(found_entry) : nullptr;
  LF_G(found_handle) = nullptr;
  LF_G(found_entry) = nullptr;

  // A file whose open was skipped is opened by the engine's compiler after
  // all; the path given to the handle then comes from that open.
  auto forget_skipped_open = [&] {
    if (found != nullptr && handle->type == ZEND_HANDLE_FILENAME &&
        handle->opened_path != nullptr) {
      zend_string_release(handle->opened_path);
      handle->opened_path = nullptr;
    }
  };
  char key[key_buffer_size];
  Stat32 stat{};
  if (found != nullptr) {
    // Identified, and found fresh, when its open was skipped.
    std::memcpy(key, found->key, std::strlen(found->key) + 1);
  } else if (!cache_serves(handle) || identify_script(handle, key, &stat) != 0 ||
             !may_serve_to_process(handle, key, stat)) {
    // A script the process may not read is neither served nor stored: the
    // engine's own open reports why.
    return compile_with_engine(handle, type);
  } else {
    warn_if_mtime_in_future(stat, handle);
  }
  int32_t reloads = 1;
  uint8_t auto_globals = 0;
  bool names_taken = false;
  zend_op_array* op_array = found != nullptr
                                ? restore_entry(found, key, &auto_globals, &names_taken)
                                : restore_script(&reloads, key, LF_G(request_time), stat,
                                                 &auto_globals, &names_taken);
  if (names_taken) {
    forget_skipped_open();
    return compile_with_engine(handle, type);
  }
  if (op_array != nullptr) {
    initialise_auto_globals(auto_globals);
    log_debug("LANTERNFORGE hit: \"%s\"\n", ZSTR_VAL(op_array->filename));
    mark_handle_as_opened(handle, key);
    // As after a compile; a binding that fails is a fatal error of the
    // request, reported at the class.
    bind_delayed_classes(op_array);
    return op_array;
  }
  forget_skipped_open();
  return compile_and_store(handle, type, reloads, stat);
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
// first (include_once, require_once). A file the cache holds is not opened
// then: the handle gets the file's path as its opened path and the entry
// found is held for the compile that follows. Every other open (by the
// engine's compiler, the ini parser, for the primary script...) reads the
// file and is left to the engine.
extern "C" ZEND_DLEXPORT zend_result lanternforge_stream_open(zend_file_handle* handle) {
  using namespace lf;
  if (LF_G(engine_compiling) > 0 || handle->primary_script ||
      handle->opened_path != nullptr || handle->buf != nullptr || !cache_serves(handle) ||
      ZSTR_VAL(handle->filename)[0] != '/' || !opening_for_include_once()) {
    return engine_stream_open(handle);
  }
  // The engine resolved this path (symbolic links included) just before:
  // it is the script's key.
  handle->opened_path = zend_string_copy(handle->filename);
  char key[key_buffer_size];
  Stat32 stat{};
  CacheEntry* entry = nullptr;
  if (identify_script(handle, key, &stat) == 0) {
    int32_t reloads = 1;
    // The key is the handle's path as it stands, whose hash the engine has
    // computed already (for its list of included files).
    const auto hash = static_cast<uint32_t>(zend_string_hash_val(handle->filename));
    entry = cache_lookup_hashed(request_holds(), key, hash, stat, &reloads,
                                entry_ttl(LF_G(request_time)), LF_G(check_mtime) != 0);
  }
  // Held until the request ends, but not served: the engine's own open
  // reports why.
  if (entry != nullptr && !may_serve_to_process(handle, key, stat)) {
    entry = nullptr;
  }
  if (entry == nullptr) {
    zend_string_release(handle->opened_path);
    handle->opened_path = nullptr;
    return engine_stream_open(handle);
  }
  warn_if_mtime_in_future(stat, handle);  // the compile hook will not identify it again
  LF_G(found_handle) = handle;
  LF_G(found_entry) = entry;
  return SUCCESS;
}
