// The request's table of interned strings. Engine-facing.
#pragma once

namespace lf {

// Makes the request's interned-string table start small. The engine sizes it
// for a compile (1,024 slots, about 40 KiB of request memory, taken at its
// first string); a request served from the cache compiles nothing and
// interns a few strings at most. A compile that does intern many grows the
// table as any hash table grows. Call at request start, before anything can
// intern: a table already in use is left as it is.
void start_request_strings_small();

// Installs the request's interning functions, at module start-up (the
// engine switches to them once every module has started). While a script is
// compiled (by the engine, for the cache or not, or optimised for the cache)
// they are the engine's own, which add new strings to the request's table so
// that equal names in the compiled code are one string. Outside a compile a
// string is given the engine's permanent or the request's interned string of
// its content when there is one, else it stays (or is made) an ordinary
// counted string: the names the engine interns while a request runs
// (variables of $_GET, $_COOKIE and $_SERVER, say) are no longer added to
// the table, which a request served from the cache then never fills, sets
// up or frees.
void install_request_string_handlers();

// Puts back the interning functions found at installation; module shutdown.
void remove_request_string_handlers();

}  // namespace lf
