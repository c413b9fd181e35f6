// File-name filter: shell-style patterns that select the scripts the cache
// may take and store. A pattern starting with '!' excludes what it matches.
//
// A thread's list lives in process memory (malloc) so that it outlives
// requests; it is replaced whole when the setting changes.
#pragma once

namespace lf {

struct FilterPattern {
  FilterPattern* next;
  char* pattern;  // zero-terminated, its own allocation
};

// Why `pattern` can never match any name (a '[' that is never closed, a '\'
// at the end that escapes nothing), or null when it can.
const char* pattern_fault(const char* pattern);

// Splits `value` on spaces (runs count as one; tabs belong to a pattern) and
// returns a new list, in reverse order of the patterns, or null when the value
// holds no pattern. A pattern that can never match is left out, and given to
// `refused` (when set) with the reason. Does not change `value`.
FilterPattern* parse_filter(const char* value,
                            void (*refused)(const char* pattern, const char* why, void* context) =
                                nullptr,
                            void* context = nullptr);

// Frees every node of the list and its pattern text.
void free_filter_list(FilterPattern* list);

// 1 when `name` may be cached: no '!' pattern matches it, and there is no
// positive pattern or one of them matches. An empty list allows everything.
int filter_allows(const FilterPattern* list, const char* name);

// 0 when the whole `string` matches the whole `pattern`, else 1. '*' and '?'
// match any character, '/' and '\' included; '\' escapes the next pattern
// character; byte comparison, case-sensitive.
int pattern_match(const char* pattern, const char* string);

// `klass` points just behind a '['. Returns the position just behind the
// class's closing ']' when `c` matches the class, else null (also for a class
// that is never closed).
const char* match_class(const char* klass, char c);

}  // namespace lf
