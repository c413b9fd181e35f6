// The copy of a freshly linked class into process memory. Engine-facing.
//
// The engine links a request copy of one of our prototypes. Its own parts
// (the entry, its member tables, every method, property and constant record
// of its own, trait methods included, the default tables, the interface
// list, the property-slot table, the iterator and array-access records) are
// copied; what it shares with its parent, interfaces and traits (their
// methods, properties and constants, all immutable or the engine's own) and
// with its block (ops, names, values) is used in place. The copy is
// immutable: what a request writes for it goes to map-pointer slots.
#pragma once

extern "C" {
#include "php.h"
}

#include "restore/class_memory.h"

namespace lf {

// The immutable copy, in `memory`, or null when the class holds something
// that does not outlive the request (a request string or array, a function
// or property of a class that is not immutable), or that the copy does not
// know. May throw std::bad_alloc.
zend_class_entry* copy_linked_class(const zend_class_entry* linked, ClassMemory& memory);

}  // namespace lf
