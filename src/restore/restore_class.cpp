#include "restore/restore_class.h"

#include <cstring>

#include "base/globals.h"
#include "restore/restore_op_array.h"
#include "restore/shared_classes.h"

extern "C" {
#include "zend_inheritance.h"
}

namespace lf {
namespace {

// `table` holds the stored table's record (copied with its class); it gets
// request-memory data, sized for the table's full capacity so the engine may
// add to it, and `destructor`. Returns false for a table without elements,
// which is initialised empty.
bool restore_member_table(HashTable* table, const HashTable* stored, dtor_func_t destructor) {
  if (stored->arData == nullptr) {
    zend_hash_init(table, 8, nullptr, destructor, 0);
    return false;
  }
  void* data = emalloc(HT_SIZE(stored));
  std::memcpy(data, HT_GET_DATA_ADDR(stored), HT_USED_SIZE(stored));
  HT_SET_DATA_ADDR(table, data);
  table->pDestructor = destructor;
  return true;
}

// Replaces every record of a restored table (property or constant records)
// by a request copy that belongs to `ce`.
template <typename Record>
void copy_member_records(HashTable* table, zend_class_entry* ce) {
  Bucket* bucket;
  ZEND_HASH_MAP_FOREACH_BUCKET(table, bucket) {
    auto* record = static_cast<Record*>(zend_arena_alloc(&CG(arena), sizeof(Record)));
    std::memcpy(static_cast<void*>(record), Z_PTR(bucket->val), sizeof(Record));
    record->ce = ce;
    Z_PTR(bucket->val) = record;
  }
  ZEND_HASH_FOREACH_END();
}

zval* copy_values(const zval* stored, int count) {
  auto* copy = static_cast<zval*>(emalloc(sizeof(zval) * static_cast<size_t>(count)));
  std::memcpy(static_cast<void*>(copy), stored, sizeof(zval) * static_cast<size_t>(count));
  return copy;
}

// The slot table of a linked class's instance properties, as the engine
// builds it when it links a class.
void build_property_slots(zend_class_entry* ce) {
  if (ce->default_properties_count == 0) {
    return;
  }
  const size_t size = sizeof(zend_property_info*) * static_cast<size_t>(ce->default_properties_count);
  auto** table = static_cast<zend_property_info**>(zend_arena_alloc(&CG(arena), size));
  std::memset(table, 0, size);
  void* pointer;
  ZEND_HASH_MAP_FOREACH_PTR(&ce->properties_info, pointer) {
    auto* property = static_cast<zend_property_info*>(pointer);
    if (property->ce == ce && !(property->flags & ZEND_ACC_STATIC)) {
      table[OBJ_PROP_TO_NUM(property->offset)] = property;
    }
  }
  ZEND_HASH_FOREACH_END();
  ce->properties_info_table = table;
}

// is_runtime_class_key, answered at the first byte for the keys the compiler
// makes for classes it declares at run time, which begin with a NUL; other
// keys (an anonymous class's has its NUL later, a name has none) are
// searched.
inline bool runtime_key(const zend_string* key) {
  return (ZSTR_LEN(key) != 0 && ZSTR_VAL(key)[0] == '\0') || is_runtime_class_key(key);
}

}  // namespace

zend_class_entry* restore_class_entry(const zend_class_entry* stored) {
  auto* ce = static_cast<zend_class_entry*>(zend_arena_alloc(&CG(arena), sizeof(zend_class_entry)));
  std::memcpy(static_cast<void*>(ce), stored, sizeof(zend_class_entry));
  zend_class_entry* const previous = LF_G(restoring_class);
  LF_G(restoring_class) = ce;

  ce->refcount = 1;
  ZEND_MAP_PTR_INIT(ce->static_members_table, nullptr);
  ZEND_MAP_PTR_INIT(ce->mutable_data, nullptr);
  ce->inheritance_cache = nullptr;
  if (stored->default_properties_table != nullptr) {
    ce->default_properties_table =
        copy_values(stored->default_properties_table, stored->default_properties_count);
  }
  if (stored->default_static_members_table != nullptr) {
    ce->default_static_members_table =
        copy_values(stored->default_static_members_table, stored->default_static_members_count);
  }

  if (restore_member_table(&ce->function_table, &stored->function_table, ZEND_FUNCTION_DTOR)) {
    zend_function** const magic[] = {
        &ce->constructor, &ce->destructor, &ce->clone,      &ce->__get,       &ce->__set,
        &ce->__unset,     &ce->__isset,    &ce->__call,     &ce->__callstatic, &ce->__tostring,
        &ce->__debugInfo, &ce->__serialize, &ce->__unserialize};
    Bucket* bucket;
    ZEND_HASH_MAP_FOREACH_BUCKET(&ce->function_table, bucket) {
      auto* stored_method = static_cast<const zend_op_array*>(Z_PTR(bucket->val));
      auto* method =
          static_cast<zend_op_array*>(zend_arena_alloc(&CG(arena), sizeof(zend_op_array)));
      restore_op_array(method, stored_method);
      Z_PTR(bucket->val) = method;
      // Magic methods are named "__...".
      const zend_string* name = stored_method->function_name;
      if (ZSTR_LEN(name) < 2 || ZSTR_VAL(name)[0] != '_' || ZSTR_VAL(name)[1] != '_') {
        continue;
      }
      for (zend_function** slot : magic) {
        if (*slot == reinterpret_cast<const zend_function*>(stored_method)) {
          *slot = reinterpret_cast<zend_function*>(method);
        }
      }
    }
    ZEND_HASH_FOREACH_END();
  }
  if (restore_member_table(&ce->properties_info, &stored->properties_info, nullptr)) {
    copy_member_records<zend_property_info>(&ce->properties_info, ce);
  }
  if (restore_member_table(&ce->constants_table, &stored->constants_table, nullptr)) {
    copy_member_records<zend_class_constant>(&ce->constants_table, ce);
  }
  if (ce->ce_flags & ZEND_ACC_LINKED) {
    build_property_slots(ce);
  }
  LF_G(restoring_class) = previous;
  return ce;
}

void restore_class(const DeclEntry* decl) {
  zend_string* name = decl->name;
  if (runtime_key(name) && zend_hash_exists(CG(class_table), name)) {
    return;  // declared before, by an earlier include of the script
  }
  zend_class_entry* ce = restore_class_entry(decl->class_entry());
  if (zend_hash_add_ptr(CG(class_table), name, ce) == nullptr) {
    CG(in_compilation) = 1;
    CG(compiled_filename) = ce->info.user.filename;
    CG(zend_lineno) = ce->info.user.line_start;
    raise_class_redeclaration(ce);
  }
}

void declare_prototype(const DeclEntry* decl, zend_class_entry* prototype) {
  zend_string* name = decl->name;
  // The linked form, when everything the class links to is declared now:
  // what the engine's linking would return. Not for an anonymous class,
  // whose key is its name: a linked class there would be listed as declared
  // before its op runs.
  zend_class_entry* linked =
      (prototype->ce_flags & ZEND_ACC_ANON_CLASS) ? nullptr : linked_class_now(prototype);
  if (runtime_key(name)) {
    // Left as it is when an earlier include of the script declared it. The
    // script's declaring op binds the name; a linked class it takes as it
    // is, and the prototype it links then.
    HashTable* table = CG(class_table);
    zend_string_hash_val(name);
    if (zend_hash_find_known_hash(table, name) == nullptr) {
      // zend_hash_add_ptr, without its second search.
      if (table->nNumUsed >= table->nTableSize) {
        zend_hash_extend(table, table->nNumUsed + 1, false);
      }
      _zend_hash_append_ptr(table, name, linked != nullptr ? linked : prototype);
    }
    return;
  }
  if (zend_hash_add_ptr(CG(class_table), name, linked != nullptr ? linked : prototype) ==
      nullptr) {
    CG(in_compilation) = 1;
    CG(compiled_filename) = prototype->info.user.filename;
    CG(zend_lineno) = prototype->info.user.line_start;
    raise_class_redeclaration(prototype);
  }
  if (linked != nullptr) {
    // What the engine's linking does last.
    if (ZSTR_HAS_CE_CACHE(linked->name)) {
      ZSTR_SET_CE_CACHE(linked->name, linked);
    }
    return;
  }
  // The compiler links a class without parent, interfaces or traits as soon
  // as it declares it; so does the restore.
  zend_do_link_class(prototype, nullptr, name);
}

}  // namespace lf
