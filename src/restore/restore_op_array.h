// Rebuilding a cached script's op arrays and functions for a request.
// Engine-facing.
//
// A restored op array is a request-memory record whose contents (ops,
// literals, names, types, tables) are used in place in the block: the engine
// reads them, never writes or frees them (strings are interned, arrays
// immutable, and the record's refcount is null so destroying it frees none of
// the block). What the engine writes into an op array (its scope, run-time
// cache and static-variable map pointers) lives in the record, fresh for each
// request; nested functions and closures (dynamic_func_defs) get records of
// their own for the same reason.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstring>

#include "base/globals.h"
#include "store/lf_store.h"

namespace lf {

// restore_op_array's rest for an op array with nested functions, or when
// another op-array optimizer is loaded.
void restore_nested_and_notify(zend_op_array* target, const zend_op_array* stored);

// Fills `target` (request memory) from the stored op array. Inline: every
// hit restores its script's main op array.
inline void restore_op_array(zend_op_array* target, const zend_op_array* stored) {
  std::memcpy(static_cast<void*>(target), stored, sizeof(zend_op_array));
  // A method's scope is the class being restored; functions have none.
  target->scope = LF_G(restoring_class);
  if (stored->num_dynamic_func_defs > 0 || process_state.foreign_optimizer != nullptr)
      [[unlikely]] {
    restore_nested_and_notify(target, stored);
  }
}

// The engine's fatal errors for a function or class whose name is taken in
// the request's tables; the caller has set the error's file and line.
[[noreturn]] void raise_function_redeclaration(zend_string* key, const zend_op_array* function);
[[noreturn]] void raise_class_redeclaration(const zend_class_entry* ce);

// Declares the stored functions of the list that starts at `decl` in the
// request's function table, in its order. A function of a name that exists
// already is a fatal "Cannot redeclare %s()" at the function's first line in
// `file` (the engine ends the request).
void restore_functions(const DeclEntry* decl, zend_string* file);

}  // namespace lf
