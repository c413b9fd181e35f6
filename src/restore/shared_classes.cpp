#include "restore/shared_classes.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "base/process_settings.h"
#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "cache/owned_block.h"
#include "restore/class_memory.h"
#include "restore/linked_class_copy.h"
#include "restore/shared_slots.h"
#include "store/lf_store.h"

extern "C" {
#include "zend_inheritance.h"
#include "zend_observer.h"
}

namespace lf {
namespace {

constexpr uint64_t record_magic = 0x4c465f434c415353;  // "LF_CLASS"
// Linked classes kept per prototype: one per distinct set of parent,
// interfaces and traits seen; later sets are linked by each request.
constexpr uint32_t linked_per_prototype = 4;

struct LinkedBlock;

// The segment's record of a class it keeps. The class's inheritance_cache
// field, which only the hooks read, points here.
struct ClassRecord {
  uint64_t magic;
  uint64_t id;  // unique in the segment: tells a reused address apart
  zend_class_entry* ce;
  const OwnedBlock* block;  // the block holding the class and its slots
  CacheEntry* entry;        // the entry that owns the block
  uint32_t prototype;
  // Prototypes only: linked[0, linked_count) are set. Appended under the
  // directory's locks; linked_count is stored with release after its
  // element, and loaded with acquire.
  uint32_t linked_count;
  LinkedBlock* linked[linked_per_prototype];
};

struct Dependency {
  zend_class_entry* ce;  // compared, never followed
  uint64_t id;
};

// The block of one linked class: this record, its dependencies, then the
// class's memory.
struct LinkedBlock {
  OwnedBlock owned;
  ClassRecord record;
  Dependency parent;
  uint32_t uses;  // traits, then interfaces, as the engine lists them
  Dependency deps[1];
};

// The block of an entry's prototypes: this record, the prototype and record
// arrays, then the classes' memory.
struct ClassSet : ClassSetHead {
  ClassRecord* records;
};

constexpr size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

std::atomic_ref<uint32_t> linked_count(ClassRecord* record) {
  return std::atomic_ref<uint32_t>(record->linked_count);
}

void init_record(ClassRecord* record, zend_class_entry* ce, const OwnedBlock* block,
                 CacheEntry* entry, bool prototype) {
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->magic = record_magic;
  record->id = std::atomic_ref<uint64_t>(cache_header->last_class_id).fetch_add(1, std::memory_order_relaxed) + 1;
  record->ce = ce;
  record->block = block;
  record->entry = entry;
  record->prototype = prototype ? 1 : 0;
  ce->inheritance_cache = reinterpret_cast<zend_inheritance_cache_entry*>(record);
}

// Our record of a class, or null for a class that is not one of ours.
inline ClassRecord* record_of(const zend_class_entry* ce) {
  if (ce == nullptr || ce->type != ZEND_USER_CLASS || !(ce->ce_flags & ZEND_ACC_IMMUTABLE)) {
    return nullptr;
  }
  auto* record = reinterpret_cast<ClassRecord*>(ce->inheritance_cache);
  if (record == nullptr || record->magic != record_magic || record->ce != ce) {
    return nullptr;
  }
  return record;
}

constexpr uint64_t foreign = ~uint64_t{0};

// What tells a dependency apart from a later class at the same address:
// nothing for the engine's own classes, which live as long as the process.
uint64_t identity(const zend_class_entry* ce) {
  if (ce == nullptr || ce->type == ZEND_INTERNAL_CLASS) {
    return 0;
  }
  const ClassRecord* record = record_of(ce);
  return record != nullptr && !record->prototype ? record->id : foreign;
}

// identity(ce) == kept.id, for `ce` a class the engine found for the
// linking (from the request's class table). A kept id is 0 for the engine's
// own classes and for no class (no parent, a repeated trait). Any other is a
// linked class's (linked_class_add keeps no `foreign` one), so kept.ce is an
// address in the segment. A class of the request's table at such an address
// is one of our prototypes or linked classes, as only this file puts classes
// in the segment and the engine copies them out before it changes them; so
// its record is ours and is read without record_of's tests. Ids are unique,
// so the id tells the class apart from an earlier one at the same address,
// and a prototype's never matches.
inline bool same(const Dependency& kept, const zend_class_entry* ce) {
  if (kept.ce != ce) {
    return false;
  }
  if (kept.id == 0) {
    return ce == nullptr || ce->type == ZEND_INTERNAL_CLASS;
  }
  assert(record_of(ce) != nullptr);
  return reinterpret_cast<const ClassRecord*>(ce->inheritance_cache)->id == kept.id;
}

inline bool same_dependencies(const LinkedBlock* linked, const zend_class_entry* parent,
                              zend_class_entry* const* traits_and_interfaces,
                              uint32_t uses) {
  if (linked->uses != uses || !same(linked->parent, parent)) {
    return false;
  }
  for (uint32_t i = 0; i < uses; ++i) {
    if (!same(linked->deps[i], traits_and_interfaces[i])) {
      return false;
    }
  }
  return true;
}

// -- prototypes -------------------------------------------------------------

// Copies an embedded member table of a stored class, each value through
// `place`. An empty stored table becomes the engine's empty table, which
// linking may then grow in its request copy.
template <typename Place>
void copy_member_table(HashTable* table, const HashTable* stored, ClassMemory& memory,
                       Place place) {
  if (stored->arData == nullptr) {
    zend_hash_init(table, 0, nullptr, nullptr, 0);
    return;
  }
  void* data = memory.allocate(HT_USED_SIZE(stored));
  std::memcpy(data, HT_GET_DATA_ADDR(stored), HT_USED_SIZE(stored));
  HT_SET_DATA_ADDR(table, data);
  Bucket* bucket;
  ZEND_HASH_MAP_FOREACH_BUCKET(table, bucket) {
    Z_PTR(bucket->val) = place(Z_PTR(bucket->val));
  }
  ZEND_HASH_FOREACH_END();
}

// Closures and functions declared in a method are created from these
// records: immutable, with their run-time cache and (for a function declared
// by name, which runs this very record) their static variables in slots, so
// running one never writes to them.
void prototype_closures(zend_op_array* op_array, ClassMemory& memory) {
  if (op_array->num_dynamic_func_defs == 0) {
    return;
  }
  zend_op_array** defs = memory.copy(op_array->dynamic_func_defs, op_array->num_dynamic_func_defs);
  for (uint32_t i = 0; i < op_array->num_dynamic_func_defs; ++i) {
    zend_op_array* def = memory.copy(defs[i]);
    def->fn_flags |= ZEND_ACC_IMMUTABLE;
    assign_slot(ZEND_MAP_PTR(def->run_time_cache), memory);
    ZEND_MAP_PTR_INIT(def->static_variables_ptr, nullptr);
    if (def->static_variables != nullptr) {
      assign_slot(ZEND_MAP_PTR(def->static_variables_ptr), memory);
    }
    prototype_closures(def, memory);
    defs[i] = def;
  }
  op_array->dynamic_func_defs = defs;
}

zend_class_entry* build_prototype(const zend_class_entry* stored, ClassMemory& memory) {
  zend_class_entry* ce = memory.copy(stored);
  ce->ce_flags = (ce->ce_flags & ~ZEND_ACC_LINKED) | ZEND_ACC_IMMUTABLE | ZEND_ACC_CACHED;
  ce->refcount = 1;
  ZEND_MAP_PTR_INIT(ce->static_members_table, nullptr);
  ZEND_MAP_PTR_INIT(ce->mutable_data, nullptr);
  ce->properties_info_table = nullptr;
  ce->inheritance_cache = nullptr;

  std::vector<std::pair<const void*, zend_function*>> methods;
  copy_member_table(&ce->function_table, &stored->function_table, memory, [&](void* pointer) {
    zend_op_array* method = memory.copy(static_cast<const zend_op_array*>(pointer));
    method->scope = ce;
    method->fn_flags |= ZEND_ACC_IMMUTABLE;
    prototype_closures(method, memory);
    methods.emplace_back(pointer, reinterpret_cast<zend_function*>(method));
    return static_cast<void*>(method);
  });
  zend_function** const magic[] = {
      &ce->constructor, &ce->destructor, &ce->clone,       &ce->__get,        &ce->__set,
      &ce->__unset,     &ce->__isset,    &ce->__call,      &ce->__callstatic, &ce->__tostring,
      &ce->__debugInfo, &ce->__serialize, &ce->__unserialize};
  for (zend_function** slot : magic) {
    if (*slot == nullptr) {
      continue;
    }
    auto found = std::find_if(methods.begin(), methods.end(),
                              [&](const auto& method) { return method.first == *slot; });
    *slot = found != methods.end() ? found->second : nullptr;
  }
  copy_member_table(&ce->properties_info, &stored->properties_info, memory, [&](void* pointer) {
    zend_property_info* property = memory.copy(static_cast<const zend_property_info*>(pointer));
    property->ce = ce;
    return static_cast<void*>(property);
  });
  copy_member_table(&ce->constants_table, &stored->constants_table, memory, [&](void* pointer) {
    zend_class_constant* constant = memory.copy(static_cast<const zend_class_constant*>(pointer));
    constant->ce = ce;
    return static_cast<void*>(constant);
  });
  return ce;
}

// Builds the prototypes of the entry's classes into memory, in list order.
void build_prototypes(const CacheEntry* entry, ClassMemory& memory,
                      std::vector<zend_class_entry*>& out) {
  for (auto* decl = static_cast<const DeclEntry*>(entry->classes); decl != nullptr;
       decl = decl->next) {
    out.push_back(build_prototype(decl->class_entry(), memory));
  }
}

// A segment block of `head` bytes (zeroed) and the measured memory after
// them, its first bytes an OwnedBlock given the measured slots; null when
// either cannot be had. Precondition: the directory's locks are held.
template <typename Block>
Block* new_owned_block(size_t head, const ClassMemory& measured) {
  auto* block = static_cast<Block*>(arena_alloc_unlocked(cache_header->arena, head + measured.bytes()));
  if (block == nullptr) {
    return nullptr;
  }
  std::memset(static_cast<void*>(block), 0, head);
  if (!give_shared_slots(&block->owned, measured.slots())) {
    arena_free_unlocked(cache_header->arena, block);
    return nullptr;
  }
  return block;
}

// Frees a block that was never published, its slots given back for reuse.
// Precondition: the directory's locks are held.
void discard_owned_block(OwnedBlock* block) {
  give_back_slots(&cache_header->free_slots, block->slot_first, block->slot_end);
  arena_free_unlocked(cache_header->arena, block);
}

ClassSet* usable(ClassSet* set) {
  return set != nullptr && shared_slots_usable(&set->owned) ? set : nullptr;
}

std::atomic_ref<void*> class_set_of(CacheEntry* entry) {
  return std::atomic_ref<void*>(entry->class_set);
}

// entry->class_set holds a ClassSetHead pointer, which the header's
// class_prototypes reads.
ClassSet* loaded_set(void* head) {
  return static_cast<ClassSet*>(static_cast<ClassSetHead*>(head));
}

ClassSet* build_class_set(CacheEntry* entry) {
  std::vector<zend_class_entry*> built;
  ClassMemory measured;
  build_prototypes(entry, measured, built);
  const auto count = static_cast<uint32_t>(built.size());
  const size_t head = round8(sizeof(ClassSet)) + round8(sizeof(zend_class_entry*) * count) +
                      round8(sizeof(ClassRecord) * count);

  DirectoryLock lock;
  if (!lock.held()) {
    return nullptr;
  }
  // Another process may have built it since we looked.
  if (auto* set = loaded_set(class_set_of(entry).load(std::memory_order_acquire))) {
    return usable(set);
  }
  auto* set = new_owned_block<ClassSet>(head, measured);
  if (set == nullptr) {
    return nullptr;
  }
  char* base = reinterpret_cast<char*>(set);
  set->count = count;
  set->prototypes = reinterpret_cast<zend_class_entry**>(base + round8(sizeof(ClassSet)));
  set->records = reinterpret_cast<ClassRecord*>(base + round8(sizeof(ClassSet)) +
                                                round8(sizeof(zend_class_entry*) * count));
  ClassMemory placed(base + head, measured.bytes(), set->owned.slot_first, measured.slots());
  built.clear();
  try {
    build_prototypes(entry, placed, built);
  } catch (const std::bad_alloc&) {
    built.clear();
  }
  if (built.size() != count || placed.bytes() != measured.bytes() ||
      placed.slots() != measured.slots()) {
    discard_owned_block(&set->owned);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    set->prototypes[i] = built[i];
    init_record(&set->records[i], built[i], &set->owned, entry, true);
  }
  adopt_block(entry, &set->owned);
  // Release: a process that loads the pointer sees the whole set.
  class_set_of(entry).store(static_cast<ClassSetHead*>(set), std::memory_order_release);
  return set;
}

// -- the engine's inheritance-cache hooks ---------------------------------

// The linked class the prototype of `record` keeps for these dependencies,
// with slots this request may use, or null.
inline zend_class_entry* kept_linked_class(ClassRecord* record,
                                           const zend_class_entry* parent,
                                           zend_class_entry* const* traits_and_interfaces,
                                           uint32_t uses) {
  const uint32_t count = linked_count(record).load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    LinkedBlock* linked = record->linked[i];
    if (same_dependencies(linked, parent, traits_and_interfaces, uses) &&
        shared_slots_usable(&linked->owned)) {
      return linked->record.ce;
    }
  }
  return nullptr;
}

zend_class_entry* linked_class_get(zend_class_entry* ce, zend_class_entry* parent,
                                   zend_class_entry** traits_and_interfaces) {
  ClassRecord* record = record_of(ce);
  if (record == nullptr || !record->prototype) {
    return nullptr;
  }
  zend_class_entry* found = kept_linked_class(record, parent, traits_and_interfaces,
                                              ce->num_traits + ce->num_interfaces);
  // The engine returns a class found here at once; what its linking does
  // last, the class-entry cache of the class's name, is done here.
  if (found != nullptr && ZSTR_HAS_CE_CACHE(found->name)) {
    ZSTR_SET_CE_CACHE(found->name, found);
  }
  return found;
}

// Keeps a class the engine has just linked from one of our prototypes, and
// returns the kept copy, which the engine declares instead. Null keeps
// nothing: the request goes on with its own copy. Linking that had to record
// warnings, or that depends on classes named only in signatures, is not
// kept: a later request must see the same warnings and checks.
zend_class_entry* linked_class_add(zend_class_entry* ce, zend_class_entry* proto,
                                   zend_class_entry* parent,
                                   zend_class_entry** traits_and_interfaces,
                                   HashTable* dependencies) {
  ClassRecord* owner = record_of(proto);
  if (owner == nullptr || !owner->prototype || dependencies != nullptr || EG(num_errors) > 0) {
    return nullptr;
  }
  const uint32_t uses = proto->num_traits + proto->num_interfaces;
  if (identity(parent) == foreign) {
    return nullptr;
  }
  for (uint32_t i = 0; i < uses; ++i) {
    if (identity(traits_and_interfaces[i]) == foreign) {
      return nullptr;
    }
  }
  ClassMemory measured;
  try {
    if (copy_linked_class(ce, measured) == nullptr) {
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const size_t head = round8(offsetof(LinkedBlock, deps) + sizeof(Dependency) * std::max(uses, 1u));

  DirectoryLock lock;
  if (!lock.held()) {
    return nullptr;
  }
  const uint32_t count = linked_count(owner).load(std::memory_order_relaxed);
  if (count == linked_per_prototype) {
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Kept already, by another process, or with slots this request may not
    // use: nothing to add.
    if (same_dependencies(owner->linked[i], parent, traits_and_interfaces, uses)) {
      return nullptr;
    }
  }
  auto* block = new_owned_block<LinkedBlock>(head, measured);
  if (block == nullptr) {
    return nullptr;
  }
  ClassMemory placed(reinterpret_cast<char*>(block) + head, measured.bytes(),
                     block->owned.slot_first, measured.slots());
  zend_class_entry* copy = nullptr;
  try {
    copy = copy_linked_class(ce, placed);
  } catch (const std::bad_alloc&) {
    copy = nullptr;
  }
  if (copy == nullptr || placed.bytes() != measured.bytes() || placed.slots() != measured.slots()) {
    discard_owned_block(&block->owned);
    return nullptr;
  }
  block->parent = {parent, identity(parent)};
  block->uses = uses;
  for (uint32_t i = 0; i < uses; ++i) {
    block->deps[i] = {traits_and_interfaces[i], identity(traits_and_interfaces[i])};
  }
  init_record(&block->record, copy, &block->owned, owner->entry, false);
  adopt_block(owner->entry, &block->owned);
  owner->linked[count] = block;
  linked_count(owner).store(count + 1, std::memory_order_release);
  return copy;
}

// The engine's notice that it bound a class's name (zend_bind_class_in_slot,
// early binding, an alias). A linked class of ours that a hit entered under
// its run-time key (declare_prototype) is bound without being linked there;
// the class-entry cache of its name, which that linking sets last, is set
// here. For any immutable class whose name is bound, the cache then holds
// what a lookup of the name would put there.
void class_bound(zend_class_entry* ce, zend_string*) {
  if ((ce->ce_flags & ZEND_ACC_IMMUTABLE) && ZSTR_HAS_CE_CACHE(ce->name)) {
    ZSTR_SET_CE_CACHE(ce->name, ce);
  }
}

}  // namespace

SharedClassState shared_class_state;

void start_shared_classes() {
#ifndef ZTS
  SharedClassState& s = shared_class_state;
  if (zend_inheritance_cache_get == nullptr && zend_inheritance_cache_add == nullptr) {
    zend_inheritance_cache_get = linked_class_get;
    zend_inheritance_cache_add = linked_class_add;
    s.hooks_installed = true;
    // The engine keeps observers until it shuts down; with the hooks
    // removed the callback finds no classes of ours.
    zend_observer_class_linked_register(class_bound);
  }
#endif
}

void stop_shared_classes() {
  SharedClassState& s = shared_class_state;
  if (s.hooks_installed) {
    zend_inheritance_cache_get = nullptr;
    zend_inheritance_cache_add = nullptr;
    s.hooks_installed = false;
  }
}

zend_class_entry* const* build_class_prototypes(const CacheEntry* entry) {
  auto* owned = const_cast<CacheEntry*>(entry);
  auto* set = loaded_set(class_set_of(owned).load(std::memory_order_acquire));
  if (set == nullptr) {
    try {
      set = build_class_set(owned);
    } catch (const std::bad_alloc&) {
      set = nullptr;
    }
  } else {
    set = usable(set);
  }
  if (set == nullptr) {
    return nullptr;
  }
  ++shared_class_state.uses;
  return set->prototypes;
}

namespace {

// The class the engine finds for `name` now by the class-entry cache of the
// name (zend_lookup_class_ex's first step), or null. Null says nothing of the
// class table: a class whose dependency is not found so is linked by the
// engine. Every linking of the engine, and every lookup through a name of
// ours, sets the cache; so a dependency declared before is found here, and a
// missing one (a parent that its child's declaration autoloads) costs no
// lookup.
inline zend_class_entry* cached_class(zend_string* name) {
  if (ZSTR_HAS_CE_CACHE(name) && ZSTR_VALID_CE_CACHE(name)) {
    return GET_CE_CACHE(GC_REFCOUNT(name));
  }
  return nullptr;
}

// Whether `linked` was kept for the classes that `prototype`'s names are
// bound to now (see cached_class), `parent` being its parent's class found
// so. Each name is fetched as its kept dependency is compared, and the first
// that differs ends the test: no list of the classes is built.
inline bool kept_for_classes_now(const LinkedBlock* linked,
                                 const zend_class_entry* prototype,
                                 const zend_class_entry* parent) {
  const uint32_t traits = prototype->num_traits;
  if (linked->uses != traits + prototype->num_interfaces ||
      !same(linked->parent, parent)) {
    return false;
  }
  for (uint32_t i = 0; i < traits; ++i) {
    zend_class_entry* trait = cached_class(prototype->trait_names[i].name);
    if (trait == nullptr || !(trait->ce_flags & ZEND_ACC_TRAIT)) {
      return false;  // the engine's linking reports it
    }
    // A trait used twice is listed once, as the engine lists it. The kept
    // dependencies before this one equal what was found for them.
    for (uint32_t j = 0; j < i; ++j) {
      if (linked->deps[j].ce == trait) {
        trait = nullptr;
        break;
      }
    }
    if (!same(linked->deps[i], trait)) {
      return false;
    }
  }
  const Dependency* interfaces = linked->deps + traits;
  for (uint32_t i = 0; i < prototype->num_interfaces; ++i) {
    zend_class_entry* iface = cached_class(prototype->interface_names[i].name);
    if (iface == nullptr || !same(interfaces[i], iface)) {
      return false;
    }
  }
  return true;
}

}  // namespace

zend_class_entry* linked_class_now(const zend_class_entry* prototype) {
  // One of class_prototypes' classes: its record is ours.
  assert(record_of(prototype) != nullptr && record_of(prototype)->prototype);
  auto* record = reinterpret_cast<ClassRecord*>(prototype->inheritance_cache);
  const uint32_t count = linked_count(record).load(std::memory_order_acquire);
  if (count == 0) {
    return nullptr;
  }
  // What zend_do_link_class fetches, in its order, as its fetch finds it
  // first: by the class-entry cache of the name. A class bound to a name
  // stays bound to it for the rest of the request, and the cache only ever
  // holds the class bound to the name, so the engine would find these very
  // classes when the class is declared.
  zend_class_entry* parent = nullptr;
  if (prototype->parent_name != nullptr) {
    parent = cached_class(prototype->parent_name);
    if (parent == nullptr) {
      return nullptr;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    LinkedBlock* linked = record->linked[i];
    if (kept_for_classes_now(linked, prototype, parent) &&
        shared_slots_usable(&linked->owned)) {
      return linked->record.ce;
    }
  }
  return nullptr;
}

uint64_t shared_class_records() {
  return cache_header != nullptr
             ? std::atomic_ref<uint64_t>(cache_header->last_class_id).load(std::memory_order_relaxed)
             : 0;
}

uint64_t shared_class_uses() { return shared_class_state.uses; }

uint64_t shared_slots_next() {
  return cache_header != nullptr
             ? std::atomic_ref<uint64_t>(cache_header->map_slots_next).load(std::memory_order_relaxed)
             : 0;
}

}  // namespace lf
