// Rebuilding a cached script's classes for a request. Engine-facing.
//
// A stored class holds only what it declares itself, with its parent,
// interfaces and traits by name, exactly as the compiler left it before
// linking. Its restore is a request-memory class entry with request copies
// of everything the engine writes or frees while it links and runs the
// class: the entry itself, its three member tables and every method,
// property and constant record in them (each pointing back at the new
// class), and the default property and static member tables. Names, types,
// values, attributes and the interface and trait lists are used in place:
// block strings are interned, arrays and constant expressions immutable,
// type lists marked as arena memory, and the class is flagged as one whose
// names and lists the engine must not free. Linking to parents, interfaces
// and traits is left to the engine's own ops, as after a compile.
#pragma once

extern "C" {
#include "php.h"
}

#include "store/lf_store.h"

namespace lf {

// A new request-memory class entry built from a stored class.
zend_class_entry* restore_class_entry(const zend_class_entry* stored);

// Declares one stored class in the request's class table under the key the
// compiler gave it. A run-time key that is present already is skipped: the
// class was declared before. The caller has checked that no other key is
// taken (see class_names_taken).
void restore_class(const DeclEntry* decl);

// Declares a class of a published block through this process's prototype
// of it (see shared_classes.h), under the compiler's key: a run-time key
// that is present already is skipped, and a class the compiler links at
// once is linked at once.
void declare_prototype(const DeclEntry* decl, zend_class_entry* prototype);

// Whether any class of the list would take a name the request's class table
// has already: such a script is left to the engine's compiler, which reports
// the clash where and as it would without the cache. Inline: every hit
// asks, and most of its names are run-time keys, which no test needs.
inline bool class_names_taken(const DeclEntry* classes) {
  for (const DeclEntry* decl = classes; decl != nullptr; decl = decl->next) {
    // A name that is absent needs no search for a NUL.
    zend_string* name = decl->name;
    if ((ZSTR_LEN(name) == 0 || ZSTR_VAL(name)[0] != '\0') &&
        zend_hash_exists(CG(class_table), name) && !is_runtime_class_key(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace lf
