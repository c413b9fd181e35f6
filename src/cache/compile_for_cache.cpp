#include "cache/compile_for_cache.h"

#include <cstring>
#include <vector>

#include "cache/cache_header.h"
#include "cache/compile_hook.h"
#include "cache/compile_slots.h"
#include "cache/file_stamp.h"
#include "cache/restore_script.h"
#include "cache/store_script.h"
#include "optimizer/optimizer.h"
#include "platform/stat32.h"
#include "restore/restore_class.h"
#include "restore/restore_op_array.h"
#include "restore/shared_classes.h"
#include "restore/shared_slots.h"
#include "optimizer/engine_passes.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/process_settings.h"

extern "C" {
#include "main/php_streams.h"
#include "zend_inheritance.h"
}

namespace lf {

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

namespace {

// Compile options for scripts compiled to be stored: nothing of other files,
// internal classes or run-time constants is baked into the code, and classes
// with parents are bound when the script runs.
constexpr uint32_t cache_compile_options =
    ZEND_COMPILE_IGNORE_INTERNAL_CLASSES | ZEND_COMPILE_DELAYED_BINDING |
    ZEND_COMPILE_IGNORE_OTHER_FILES | ZEND_COMPILE_NO_CONSTANT_SUBSTITUTION;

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

// The stat of the file a compile of `handle` read: for a plain file the
// open file's own (the compile leaves the handle open until the request
// frees it), else the path's, which fails for what is no file (a phar's
// member, say) and so keeps it out of the cache.
bool stat_of_compiled_file(const zend_file_handle* handle, const char* path, Stat32* out) {
  if (handle->type == ZEND_HANDLE_FP && handle->handle.fp != nullptr) {
    return platform::fstat32(fileno(handle->handle.fp), out) == 0;
  }
  if (handle->type == ZEND_HANDLE_STREAM && handle->handle.stream.handle != nullptr &&
      handle->handle.stream.reader == reinterpret_cast<zend_stream_reader_t>(_php_stream_read)) {
    auto* stream = static_cast<php_stream*>(handle->handle.stream.handle);
    if (php_stream_is(stream, PHP_STREAM_IS_STDIO)) {
      php_stream_statbuf ssb;
      return php_stream_stat(stream, &ssb) == 0 && platform::stat32_from(ssb.sb, out) == 0;
    }
  }
  return platform::stat32(path, out) == 0;
}

}  // namespace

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
  const bool optimizing = LF_G(optimizer) && switch_on(cache_header->optimizer_on);
  if (optimizing) {
    // The engine calls the op-array handler (the optimizer) for this compile.
    LF_G(optimize_now) = 1;
    CG(compiler_options) |= ZEND_COMPILE_HANDLE_OP_ARRAY;
    opt::start_tally();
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
  const uint64_t table_end = CG(map_ptr_last);
  bool bailed = compile_guarded(handle, type, &op_array);
  const bool storable = recording && EG(exception) == nullptr;
  if (!bailed && storable && op_array != nullptr) {
    // Before the store gives the segment's slots: those come from above the
    // process's table end, which then no longer counts the compile's.
    take_back_compile_slots(table_end, op_array, temp_functions,
                            zend_hash_num_elements(internal_functions), temp_classes,
                            zend_hash_num_elements(internal_classes));
  }
  if (!bailed && storable && op_array != nullptr && LF_G(optimize_now)) {
    bailed = optimize_compiled_script(op_array, temp_functions, temp_classes,
                                      engine_pass_mask(process_settings.optimization_level));
  }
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
  if (optimizing) {
    opt::log_tally(ZSTR_VAL(handle->opened_path != nullptr ? handle->opened_path
                                                           : handle->filename));
  }

  if (op_array != nullptr && handle->opened_path != nullptr && storable) {
    const char* opened = ZSTR_VAL(handle->opened_path);
    // The entry records the version of the file the compile read. With the
    // checks on, identification took the path's stat before the compile, and
    // the file the compile read must still be that version: a file renamed
    // over the script after the engine opened it (the primary script, an
    // include_once) but before that stat, or written to during the compile,
    // would otherwise be kept as fresh with the old code.
    const bool identified = LF_G(check_mtime) && switch_on(cache_header->check_mtime_on);
    Stat32 compiled{};
    bool have_stat =
        stat_of_compiled_file(handle, opened, &compiled) && is_regular_file(compiled);
    if (have_stat && identified && !same_file_version(compiled, stat)) {
      have_stat = false;
      log_debug("LANTERNFORGE can't cache: \"%s\"\n", opened);
    }
    if (have_stat && !identified) {
      stat = compiled;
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
  zend_class_entry* const* prototypes =
      stored != nullptr && stored->classes != nullptr && class_name_slots_usable(stored)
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

void release_compile_tables() {
  for (HashTable** table : {&internal_functions, &internal_classes}) {
    if (*table != nullptr) {
      zend_hash_destroy(*table);
      pefree(*table, 1);
      *table = nullptr;
    }
  }
}

}  // namespace lf
