// Whether a string spelled in a script is worth a class-entry cache slot.
// Host-independent.
//
// A qualified class name spelled as a string (`Foo\Bar::class`, a class map,
// a service id) is looked up by that string at run time, and the engine's
// cache slot on it makes the lookup a load. Each distinct string so flagged
// takes one slot in every process's map-pointer table, which the engine
// clears at every request start, so the test keeps to the strings that name
// classes as code spells them: a namespace separator, and a last segment
// that starts with a capital letter (or a character outside ASCII). That
// leaves out the compiler's lower-cased lookup keys and namespaced function
// names, which are never looked up through the cache. A class whose name
// fails the test still works: its lookups take the engine's longer way.
#pragma once

#include <cstddef>

namespace lf {

bool looks_like_qualified_class_name(const char* name, size_t length);

}  // namespace lf
