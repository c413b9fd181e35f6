// The class-entry cache slots a compile for the cache gave the names it
// compiled, taken back. Engine-facing.
//
// The engine's compiler gives every class name it declares, and every class
// named in a parameter, return or property type, a map-pointer slot of the
// process (zend_alloc_ce_cache). For a script compiled to be stored those
// slots outlive their use: the strings are the request's, freed when it
// ends, while the segment's slot counter, which hands out numbers above
// every process table it sees, moves past them, so that every process of
// the server widens its table over slots that nobody uses again (and the
// engine clears them all at every request start).
//
// Taking them back: each such name keeps its flag with the "no slot" value
// (the engine then looks the class up by name, and gives the string no
// slot again), the store flags its copy of the name as before, and the
// process's table end returns to where it was before the compile. Done only
// when every slot the compile added is accounted for by one of the names
// found, so that no string keeps a slot number that is handed out again.
#pragma once

#include <cstdint>

extern "C" {
#include "php.h"
}

namespace lf {

// After a compile that began when the process's table ended at `table_end`:
// takes back the slots it gave the names of `main` and of the user functions
// and classes that the compile's tables hold from the given positions on
// (before them lie the internal ones). True when it did.
bool take_back_compile_slots(uint64_t table_end, const zend_op_array* main,
                             HashTable* functions, uint32_t functions_from,
                             HashTable* classes, uint32_t classes_from);

}  // namespace lf
