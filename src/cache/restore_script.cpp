#include "cache/restore_script.h"

#include <cstring>

#include "base/globals.h"
#include "base/process_settings.h"
#include "cache/cache_header.h"
#include "cache/directory.h"
#include "cache/disk_cache.h"
#include "cache/thread_holds.h"
#include "restore/restore_class.h"
#include "restore/restore_op_array.h"
#include "restore/shared_classes.h"
#include "restore/shared_slots.h"
#include "store/lf_store.h"

extern "C" {
#include "main/fopen_wrappers.h"
#include "zend_inheritance.h"
#include "zend_observer.h"
}

namespace lf {

CacheEntry* load_held_from_disk(const char* key, const Stat32& stat) {
  if (process_settings.shm_only) {
    return nullptr;
  }
  CacheEntry* entry = disk_cache_load(key, stat);
  if (entry != nullptr) {
    hold_own_entry(request_holds(), entry);
  }
  return entry;
}

zend_op_array* restore_script(int32_t* reloads, const char* key, uint32_t hash,
                              uint32_t request_time, const Stat32& stat, bool try_disk,
                              uint8_t* auto_globals, bool* names_taken, LookupMemo* memo) {
  *names_taken = false;
  CacheEntry* entry = cache_lookup_hashed(request_holds(), key, hash, stat, reloads,
                                          entry_ttl(request_time), LF_G(check_mtime) != 0,
                                          nullptr, memo);
  if (entry == nullptr && try_disk) {
    entry = load_held_from_disk(key, stat);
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
  // Refused without a message: the engine's own open of the script, which
  // follows, reports it. (The engine's own test of whether open_basedir
  // applies comes first, so that a server without it spends no call on each
  // hit.)
  if (PG(open_basedir) != nullptr && *PG(open_basedir) != '\0' &&
      php_check_open_basedir_ex(key, 0) != 0) {
    return nullptr;
  }
  const auto* classes = static_cast<const DeclEntry*>(entry->classes);
  // The engine compiles the script instead: its strings' slots may be this
  // request's own, given out after it started.
  if (!class_name_slots_usable(entry) || class_names_taken(classes)) {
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
  if (entry->functions != nullptr) {
    restore_functions(static_cast<const DeclEntry*>(entry->functions),
                      op_array->filename);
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
    zend_class_entry* ce = Z_CE_P(declared);
    if (ce->ce_flags & ZEND_ACC_LINKED) {
      // Entered linked (declare_prototype): what the engine's early binding
      // does with the class its inheritance cache returns. The name is free.
      zend_hash_set_bucket_key(EG(class_table), reinterpret_cast<Bucket*>(declared),
                               Z_STR_P(lcname));
      zend_observer_class_linked_notify(ce, Z_STR_P(lcname));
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
    zend_try_early_bind(ce, parent, Z_STR_P(lcname), declared);
    CG(in_compilation) = saved_in_compilation;
    CG(compiled_filename) = saved_filename;
    CG(zend_lineno) = saved_lineno;
  }
}

}  // namespace lf
