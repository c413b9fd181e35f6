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
// A string without a permanent twin is pointed at the segment's shared copy
// of it (shared_string_table.h), made when no block had it before, so that
// the same name in two stored scripts is one string: a method named in one
// script's call and declared in another's class is found by address.
//
// The twins' addresses belong to this server: every process that uses its
// segment is forked from the one that started the engine, after start-up,
// when the permanent strings stopped changing, and maps the segment at one
// address. A block is therefore written to its cache file before this runs,
// and a block read from a file runs it after its check and relocation.
#pragma once

extern "C" {
#include "php.h"
}

#include "cache/cache_entry.h"

namespace lf {

// Points the strings of the block of `size` bytes that begins with `entry`
// that lookups compare with each other at their permanent twins: the string
// literals and variable names of every op array (main code, functions,
// methods, closures), the string keys of its constant arrays (literals,
// class constants, default values), the keys of its classes' method,
// property and constant tables with the properties' names, and the keys its
// functions and classes are declared under. A string half replaced would make the
// engine compare bytes where it compared addresses before. Only records
// inside the block are changed, and only before the block is published:
// nothing else may read it meanwhile. A string that names a class through a
// class-entry cache slot of the block keeps it unless the twin has a slot of
// its own; such a string never goes to the shared table, whose strings
// carry no slot. Takes the directory's locks for the shared table; without
// them (or without a table) strings without a permanent twin stay the
// block's own.
void use_engine_strings(CacheEntry* entry, size_t size);

// The segment's shared string of `s`'s content, made now when it has none;
// null when there is no table, `s` is too long for it or the table has no
// room. Precondition: the directory's locks are held.
zend_string* shared_twin(const zend_string* s);

// Whether `s` is one of the segment's shared strings, which last as long as
// the segment: longer than anything a process keeps. Those are all interned;
// inline, so that a request's own string is told at once.
bool in_shared_strings(const zend_string* s);
inline bool is_shared_string(const zend_string* s) {
  return ZSTR_IS_INTERNED(s) && in_shared_strings(s);
}

// Module start-up, before cache_setup: the segment gets a shared-string
// table for the engine's strings.
void prepare_shared_strings();

}  // namespace lf
