// Literal strings of a block that use the engine's own interned strings.
// Engine-facing.
//
// The engine keeps one permanent interned string for each name it registers
// at start-up (auto-globals such as "_GET", internal functions, classes and
// constants), and a compile without the cache turns every literal of the
// same content into that string. Tables the engine fills with those names
// (the symbol table's auto-globals, say) then find a literal key by its
// address alone; a block's own copy of the name would be compared byte by
// byte on every lookup. So a block, once placed in this server's memory,
// has each string literal of its op arrays that has a permanent twin point
// at the twin.
//
// The twins' addresses belong to this server: every process that uses its
// segment is forked from the one that started the engine, after start-up,
// when the permanent strings stopped changing. A block is therefore written
// to its cache file before this runs, and a block read from a file runs it
// after its check and relocation.
#pragma once

#include "cache/cache_entry.h"

namespace lf {

// Points the strings of the block of `size` bytes that begins with `entry`
// that lookups compare with each other at their permanent twins: the string
// literals and variable names of every op array (main code, functions,
// methods, closures), the keys of its classes' method, property and
// constant tables with the properties' names, and the keys its functions
// and classes are declared under. A string half replaced would make the
// engine compare bytes where it compared addresses before. Only records
// inside the block are changed, and only before the block is published:
// nothing else may read it meanwhile. A string that names a class through a
// class-entry cache slot of the block keeps it unless the twin has a slot of
// its own.
void use_engine_strings(CacheEntry* entry, size_t size);

}  // namespace lf
