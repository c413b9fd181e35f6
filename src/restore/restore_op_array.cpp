#include "restore/restore_op_array.h"

#include <cstring>

#include "base/globals.h"

extern "C" {
#include "zend_extensions.h"
}

namespace lf {
namespace {

void call_op_array_ctor(zend_extension* extension, zend_op_array* op_array) {
  if (extension->op_array_ctor != nullptr) {
    extension->op_array_ctor(op_array);
  }
}

}  // namespace

void restore_nested_and_notify(zend_op_array* target, const zend_op_array* stored) {
  if (stored->num_dynamic_func_defs > 0) {
    auto** defs = static_cast<zend_op_array**>(
        zend_arena_alloc(&CG(arena), sizeof(zend_op_array*) * stored->num_dynamic_func_defs));
    for (uint32_t i = 0; i < stored->num_dynamic_func_defs; ++i) {
      defs[i] = static_cast<zend_op_array*>(zend_arena_alloc(&CG(arena), sizeof(zend_op_array)));
      restore_op_array(defs[i], stored->dynamic_func_defs[i]);
    }
    target->dynamic_func_defs = defs;
  }
  // Another op-array optimizer sees restored op arrays as it sees compiled
  // ones.
  if (process_state.foreign_optimizer != nullptr) {
    zend_llist_apply_with_argument(
        &zend_extensions, reinterpret_cast<llist_apply_with_arg_func_t>(call_op_array_ctor),
        target);
  }
}

void raise_function_redeclaration(zend_string* key, const zend_op_array* function) {
  auto* existing = static_cast<const zend_function*>(zend_hash_find_ptr(CG(function_table), key));
  const char* name = function->function_name ? ZSTR_VAL(function->function_name) : ZSTR_VAL(key);
  if (existing != nullptr && existing->type == ZEND_USER_FUNCTION && existing->op_array.last > 0) {
    zend_error_noreturn(E_ERROR, "Cannot redeclare %s() (previously declared in %s:%d)", name,
                        ZSTR_VAL(existing->op_array.filename), existing->op_array.line_start);
  }
  zend_error_noreturn(E_ERROR, "Cannot redeclare %s()", name);
}

void raise_class_redeclaration(const zend_class_entry* ce) {
  zend_error_noreturn(E_ERROR, "Cannot declare %s %s, because the name is already in use",
                      zend_get_object_type(ce), ZSTR_VAL(ce->name));
}

void restore_functions(const DeclEntry* decl, zend_string* file) {
  HashTable* table = CG(function_table);
  for (; decl != nullptr; decl = decl->next) {
    zend_string* name = decl->name;  // a block string: interned, its hash set
    if (zend_hash_find_known_hash(table, name) != nullptr) [[unlikely]] {
      if (ZSTR_LEN(name) > 0 && ZSTR_VAL(name)[0] == '\0') {
        continue;  // a run-time declaration that is there already
      }
      CG(in_compilation) = 1;
      CG(compiled_filename) = file;
      CG(zend_lineno) = decl->function()->line_start;
      raise_function_redeclaration(name, decl->function());
    }
    auto* op_array =
        static_cast<zend_op_array*>(zend_arena_alloc(&CG(arena), sizeof(zend_op_array)));
    restore_op_array(op_array, decl->function());
    // The name is not in the table: appended as zend_hash_add would, without
    // searching again. The table keeps its size between requests, so it
    // rarely has to grow here.
    if (table->nNumUsed >= table->nTableSize) [[unlikely]] {
      zend_hash_extend(table, table->nNumUsed + 1, false);
    }
    _zend_hash_append_ptr(table, name, op_array);
  }
}

}  // namespace lf
