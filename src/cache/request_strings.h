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

}  // namespace lf
