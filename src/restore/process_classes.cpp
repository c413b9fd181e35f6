#include "restore/process_classes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cache/cache_header.h"
#include "restore/class_memory.h"
#include "restore/linked_class_copy.h"
#include "shell/globals.h"
#include "shell/process_settings.h"
#include "store/lf_store.h"

extern "C" {
#include "zend_inheritance.h"
}

namespace lf {
namespace {

constexpr uint64_t record_magic = 0x4c465f434c415353;  // "LF_CLASS"
// Linked classes kept per prototype: one per distinct set of parent,
// interfaces and traits seen, the oldest dropped first.
constexpr size_t linked_per_prototype = 4;

// The owner of one class kept in process memory. The class's
// inheritance_cache field, which only the hooks read, points back here.
struct ClassRecord {
  uint64_t magic = record_magic;
  uint64_t id = 0;  // unique in the process: tells a reused address apart
  bool prototype = false;
  zend_class_entry* ce = nullptr;
  ClassMemory memory;
};

struct Dependency {
  zend_class_entry* ce;
  uint64_t id;
};

struct LinkedRecord : ClassRecord {
  Dependency parent{};
  std::vector<Dependency> uses;  // traits, then interfaces, as the engine lists them
};

struct PrototypeRecord : ClassRecord {
  std::vector<std::unique_ptr<LinkedRecord>> linked;
};

struct EntryClasses {
  uint64_t serial = 0;
  std::vector<std::unique_ptr<PrototypeRecord>> records;
  std::vector<zend_class_entry*> prototypes;
};

struct State {
  bool hooks_installed = false;
  std::optional<size_t> cap;  // none: the default
  uint64_t last_id = 0;
  size_t bytes = 0;
  std::unordered_map<const CacheEntry*, std::unique_ptr<EntryClasses>> entries;
};

State& state() {
  static State s;
  return s;
}

void mark(ClassRecord* record, zend_class_entry* ce) {
  record->id = ++state().last_id;
  record->ce = ce;
  ce->inheritance_cache = reinterpret_cast<zend_inheritance_cache_entry*>(record);
}

size_t entry_bytes(const EntryClasses& entry) {
  size_t bytes = 0;
  for (const auto& record : entry.records) {
    bytes += record->memory.bytes();
    for (const auto& linked : record->linked) {
      bytes += linked->memory.bytes();
    }
  }
  return bytes;
}

// Our record of a class, or null for a class that is not one of ours.
ClassRecord* record_of(const zend_class_entry* ce) {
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

bool same(const Dependency& kept, const zend_class_entry* ce) {
  return kept.ce == ce && (ce == nullptr || identity(ce) == kept.id);
}

// -- prototypes -------------------------------------------------------------

// Copies an embedded member table of a stored class: its data into process
// memory, each value through `place`. An empty stored table becomes the
// engine's empty table, which linking may then grow in its request copy.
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

// Closures declared in a method are created from these records: immutable,
// their run-time cache in a slot, so creating one never writes to them.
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
    prototype_closures(def, memory);
    defs[i] = def;
  }
  op_array->dynamic_func_defs = defs;
}

zend_class_entry* build_prototype(const zend_class_entry* stored, PrototypeRecord* record) {
  ClassMemory& memory = record->memory;
  zend_class_entry* ce = memory.copy(stored);
  ce->ce_flags = (ce->ce_flags & ~ZEND_ACC_LINKED) | ZEND_ACC_IMMUTABLE | ZEND_ACC_CACHED;
  ce->refcount = 1;
  ZEND_MAP_PTR_INIT(ce->static_members_table, nullptr);
  ZEND_MAP_PTR_INIT(ce->mutable_data, nullptr);
  ce->properties_info_table = nullptr;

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
  mark(record, ce);
  return ce;
}

void forget_entry(std::unique_ptr<EntryClasses>& entry) {
  State& s = state();
  s.bytes -= std::min(s.bytes, entry_bytes(*entry));
  entry.reset();
}

void forget_all() {
  State& s = state();
  s.entries.clear();
  s.bytes = 0;
}

// -- the engine's inheritance-cache hooks ---------------------------------

zend_class_entry* linked_class_get(zend_class_entry* ce, zend_class_entry* parent,
                                   zend_class_entry** traits_and_interfaces) {
  ClassRecord* record = record_of(ce);
  if (record == nullptr || !record->prototype) {
    return nullptr;
  }
  const uint32_t uses = ce->num_traits + ce->num_interfaces;
  for (const auto& linked : static_cast<PrototypeRecord*>(record)->linked) {
    if (!same(linked->parent, parent) || linked->uses.size() != uses) {
      continue;
    }
    bool all = true;
    for (uint32_t i = 0; i < uses && all; ++i) {
      all = same(linked->uses[i], traits_and_interfaces[i]);
    }
    if (all) {
      // The engine returns a class found here at once; what its linking
      // does last, the class-entry cache of the class's name, is done here.
      if (ZSTR_HAS_CE_CACHE(linked->ce->name)) {
        ZSTR_SET_CE_CACHE(linked->ce->name, linked->ce);
      }
      return linked->ce;
    }
  }
  return nullptr;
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
  auto linked = std::make_unique<LinkedRecord>();
  linked->parent = {parent, identity(parent)};
  const uint32_t uses = proto->num_traits + proto->num_interfaces;
  for (uint32_t i = 0; i < uses; ++i) {
    linked->uses.push_back({traits_and_interfaces[i], identity(traits_and_interfaces[i])});
  }
  if (linked->parent.id == foreign ||
      std::any_of(linked->uses.begin(), linked->uses.end(),
                  [](const Dependency& d) { return d.id == foreign; })) {
    return nullptr;
  }
  zend_class_entry* copy = nullptr;
  try {
    copy = copy_linked_class(ce, linked->memory);
  } catch (const std::bad_alloc&) {
    copy = nullptr;
  }
  if (copy == nullptr) {
    return nullptr;
  }
  mark(linked.get(), copy);
  State& s = state();
  auto& list = static_cast<PrototypeRecord*>(owner)->linked;
  if (list.size() >= linked_per_prototype) {
    s.bytes -= std::min(s.bytes, list.front()->memory.bytes());
    list.erase(list.begin());
  }
  s.bytes += linked->memory.bytes();
  list.push_back(std::move(linked));
  return copy;
}

}  // namespace

void start_process_classes() {
#ifndef ZTS
  State& s = state();
  if (zend_inheritance_cache_get == nullptr && zend_inheritance_cache_add == nullptr) {
    zend_inheritance_cache_get = linked_class_get;
    zend_inheritance_cache_add = linked_class_add;
    s.hooks_installed = true;
  }
#endif
}

void stop_process_classes() {
  State& s = state();
  if (s.hooks_installed) {
    zend_inheritance_cache_get = nullptr;
    zend_inheritance_cache_add = nullptr;
    s.hooks_installed = false;
  }
  forget_all();
}

void process_classes_request_start() {
  keep_class_slots();
  State& s = state();
  const size_t cap = s.cap.value_or(
      std::max<size_t>(segment_size_for(process_settings.shm_size), size_t{32} << 20));
  if (s.bytes > cap) {
    forget_all();
  }
}

bool process_classes_enabled() {
  return state().hooks_installed && process_state.foreign_optimizer == nullptr;
}

const std::vector<zend_class_entry*>* class_prototypes(const CacheEntry* entry) {
  State& s = state();
  std::unique_ptr<EntryClasses>& kept = s.entries[entry];
  if (kept != nullptr && kept->serial == entry->serial) {
    return &kept->prototypes;
  }
  // A new entry, or another block at the address of one that went away.
  if (kept != nullptr) {
    forget_entry(kept);
  }
  kept = std::make_unique<EntryClasses>();
  kept->serial = entry->serial;
  try {
    for (auto* decl = static_cast<const DeclEntry*>(entry->classes); decl != nullptr;
         decl = decl->next) {
      auto record = std::make_unique<PrototypeRecord>();
      record->prototype = true;
      kept->prototypes.push_back(build_prototype(decl->class_entry(), record.get()));
      s.bytes += record->memory.bytes();
      kept->records.push_back(std::move(record));
    }
  } catch (const std::bad_alloc&) {
    forget_entry(kept);
    s.entries.erase(entry);
    return nullptr;
  }
  return &kept->prototypes;
}

size_t process_class_bytes() { return state().bytes; }

void set_kept_class_cap(size_t bytes) { state().cap = bytes; }

}  // namespace lf
