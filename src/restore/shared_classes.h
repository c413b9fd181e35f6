// Classes kept in the segment, as the engine runs them, for every process
// of the server: a hit neither rebuilds nor relinks them, and no process
// keeps a copy of its own. Engine-facing.
//
// For the classes of a published entry the first process that uses it
// builds a prototype of each in one block the entry owns: a copy of the
// stored class, flagged immutable and not linked. A hit enters the
// prototypes into the request's class table under the compiler's keys.
// Linking stays the engine's (zend_do_link_class, from the script's ops or,
// for a class the compiler links at once, from the restore): the engine
// copies an immutable class into request memory before it links it, and
// asks the inheritance-cache hooks installed here first. The hooks keep each
// linked result as an immutable class in a block of the prototype's entry,
// for the same parent, interfaces and traits; the next request, in any
// process, gets it without linking. What a request writes for these classes
// lives in map-pointer slots (shared_slots.h).
//
// Validity: a prototype lives as long as its entry, and is only used while
// a request holds that entry. A linked class is only handed out when its
// parent, interfaces and traits are the very classes it was linked with
// (address and identity, which a reused address does not repeat), all live
// in the request; so whatever it points into is live. Blocks are only added
// (under the directory's locks, published with release stores) and are freed
// with their entry, when no request holds it.
#pragma once

extern "C" {
#include "php.h"
}

#include <atomic>

#include "base/globals.h"
#include "cache/cache_entry.h"
#include "restore/shared_slots.h"

namespace lf {

// Installs the engine's inheritance-cache hooks, unless another cache holds
// them or the engine is thread-safe (map-pointer slots are per thread).
void start_shared_classes();
// Removes the hooks (module shutdown).
void stop_shared_classes();

// What every hit reads of this module, kept where the inline functions below
// see it: whether the hooks are ours, and the times this process declared an
// entry's classes through its prototypes.
struct SharedClassState {
  bool hooks_installed = false;
  uint64_t uses = 0;
};
extern SharedClassState shared_class_state;

// The head of the block of an entry's prototypes (entry->class_set): the
// prototypes of its classes, in the order of its class list.
struct ClassSetHead {
  OwnedBlock owned;
  uint32_t count;
  zend_class_entry** prototypes;
};

// Whether hits declare classes through prototypes: the hooks are ours and no
// other op-array handler must see each restored method.
inline bool shared_classes_enabled() {
  return shared_class_state.hooks_installed && process_state.foreign_optimizer == nullptr;
}

// class_prototypes for an entry whose prototypes are not built yet, or whose
// slots this request may not use.
zend_class_entry* const* build_class_prototypes(const CacheEntry* entry);

// The prototypes of a published entry's classes, in the order of its class
// list, built on the entry's first use. Null when they cannot be had (the
// segment is full, the directory's locks are not to be had, the slots are
// not this request's to use): the caller rebuilds the classes for the
// request. Inline: every hit of a script with classes asks.
inline zend_class_entry* const* class_prototypes(const CacheEntry* entry) {
  // Acquire: the release store that published the set (shared_classes.cpp)
  // made all of it visible.
  auto* set = static_cast<const ClassSetHead*>(
      std::atomic_ref<void*>(const_cast<CacheEntry*>(entry)->class_set)
          .load(std::memory_order_acquire));
  if (set == nullptr || !shared_slots_usable(&set->owned)) {
    return build_class_prototypes(entry);
  }
  ++shared_class_state.uses;
  return set->prototypes;
}

// The kept linked form of `prototype` (one of class_prototypes' classes),
// when the classes its names give as parent, traits and interfaces are in the
// request's class table now and are the very classes it was linked with; or
// null. The engine's linking would find and return that class: a caller may
// declare it instead of the prototype, and nothing is left to link. Fetches
// without autoloading.
zend_class_entry* linked_class_now(const zend_class_entry* prototype);

// Class records built in the segment since it was made (prototypes and
// linked classes).
uint64_t shared_class_records();
// The segment's next never-used map-pointer slot number.
uint64_t shared_slots_next();
// Times this process declared an entry's classes through its prototypes.
uint64_t shared_class_uses();

}  // namespace lf
