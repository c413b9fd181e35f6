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

#include "store/lf_store.h"

namespace lf {

// Fills `target` (request memory) from the stored op array.
void restore_op_array(zend_op_array* target, const zend_op_array* stored);

// The engine's fatal errors for a function or class whose name is taken in
// the request's tables; the caller has set the error's file and line.
[[noreturn]] void raise_function_redeclaration(zend_string* key, const zend_op_array* function);
[[noreturn]] void raise_class_redeclaration(const zend_class_entry* ce);

// Declares one stored function in the request's function table. A function
// of that name that exists already is a fatal "Cannot redeclare %s()" at the
// function's first line in `file` (the engine ends the request).
void restore_function(const DeclEntry* decl, zend_string* file);

}  // namespace lf
