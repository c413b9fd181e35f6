// Classes this process keeps across requests, so that a hit neither rebuilds
// nor relinks them. Engine-facing.
//
// For every class of a published block the process builds once a prototype:
// a copy of the stored class in process memory, flagged immutable and not
// linked. A hit enters the prototypes into the request's class table under
// the compiler's keys. Linking stays the engine's (zend_do_link_class, from
// the script's ops or, for a class the compiler links at once, from the
// restore): the engine copies an immutable class into request memory before
// it links it, and asks the inheritance-cache hooks installed here first.
// The hooks keep each linked result as an immutable class in process memory,
// for the same prototype, parent, interfaces and traits; the next request
// gets it without linking.
//
// Validity: a prototype belongs to one block, recognised by its address and
// serial, and is only used while a request holds that block. A linked class
// is only handed out when its prototype is the request's and its parent,
// interfaces and traits are the very classes it was linked with (address and
// identity), all live in the request; so whatever it points into is live.
// Classes whose block went away are freed when their address is next used,
// and everything is dropped at request start once the memory kept passes the
// segment's size.
#pragma once

extern "C" {
#include "php.h"
}

#include <vector>

#include "cache/cache_entry.h"

namespace lf {

// Installs the engine's inheritance-cache hooks, unless another cache holds
// them or the engine is thread-safe (map-pointer slots are per thread).
void start_process_classes();
// Frees every kept class and removes the hooks (module shutdown).
void stop_process_classes();
// At request start: drops everything once the memory kept is over the cap.
void process_classes_request_start();

// Whether hits declare classes through prototypes: the hooks are ours and no
// other op-array handler must see each restored method.
bool process_classes_enabled();

// The prototypes of a published entry's classes, in the order of its class
// list; built on the entry's first use in this process. Null when the
// process is out of memory: the caller rebuilds the classes for the request.
const std::vector<zend_class_entry*>* class_prototypes(const CacheEntry* entry);

// Bytes of process memory the kept classes take.
size_t process_class_bytes();

// Replaces the limit past which request start drops every kept class (by
// default the segment's size, at least 32 MiB). For tests.
void set_kept_class_cap(size_t bytes);

}  // namespace lf
