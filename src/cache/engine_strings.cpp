#include "cache/engine_strings.h"

extern "C" {
#include "php.h"
}

#include <cstdint>

#include "store/lf_store.h"

namespace lf {
namespace {

class EngineStringUser {
 public:
  EngineStringUser(const CacheEntry* entry, size_t size)
      : first_(reinterpret_cast<uintptr_t>(entry)), end_(first_ + size) {}

  void op_array(zend_op_array* op_array) {
    if (!inside(op_array)) {
      return;  // another block's: published, never written
    }
    for (int i = 0; i < op_array->last_literal; ++i) {
      literal(&op_array->literals[i]);
    }
    // Variable names become keys of symbol tables (the global scope's, a
    // compact()'s) that literals of other functions look up.
    for (int i = 0; i < op_array->last_var; ++i) {
      name(&op_array->vars[i]);
    }
    for (uint32_t i = 0; i < op_array->num_dynamic_func_defs; ++i) {
      this->op_array(op_array->dynamic_func_defs[i]);
    }
  }

  void class_entry(zend_class_entry* ce) {
    if (!inside(ce)) {
      return;
    }
    // The member tables' keys are what the literals naming members look up.
    Bucket* bucket;
    ZEND_HASH_MAP_FOREACH_BUCKET(&ce->function_table, bucket) {
      table_key(bucket);
      auto* method = static_cast<zend_function*>(Z_PTR(bucket->val));
      if (method->type == ZEND_USER_FUNCTION) {
        op_array(&method->op_array);
      }
    }
    ZEND_HASH_FOREACH_END();
    ZEND_HASH_MAP_FOREACH_BUCKET(&ce->properties_info, bucket) {
      table_key(bucket);
      auto* info = static_cast<zend_property_info*>(Z_PTR(bucket->val));
      if (inside(info)) {
        name(&info->name);
      }
    }
    ZEND_HASH_FOREACH_END();
    ZEND_HASH_MAP_FOREACH_BUCKET(&ce->constants_table, bucket) { table_key(bucket); }
    ZEND_HASH_FOREACH_END();
  }

  // The key under which a function or class of the block is declared.
  static void decl_name(DeclEntry* decl) { name(&decl->name); }

 private:
  bool inside(const void* p) const {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= first_ && at < end_;
  }

  static void literal(zval* value) {
    if (Z_TYPE_P(value) == IS_STRING) {
      Z_STR_P(value) = twin_of(Z_STR_P(value));
    }
  }

  static void name(zend_string** field) {
    if (*field != nullptr) {
      *field = twin_of(*field);
    }
  }

  // Same content, same hash: the bucket stays where it is.
  static void table_key(Bucket* bucket) {
    if (bucket->key != nullptr) {
      bucket->key = twin_of(bucket->key);
    }
  }

  // The engine's string of the same content, or `own`.
  static zend_string* twin_of(zend_string* own) {
    zend_string* twin = zend_interned_string_find_permanent(own);
    if (twin == nullptr) {
      return own;
    }
    // A class name with a slot of the block's resolves in one load; a twin
    // without one would take the engine's longer way.
    if (ZSTR_HAS_CE_CACHE(own) && !ZSTR_HAS_CE_CACHE(twin)) {
      return own;
    }
    return twin;
  }

  const uintptr_t first_;
  const uintptr_t end_;
};

}  // namespace

void use_engine_strings(CacheEntry* entry, size_t size) {
  EngineStringUser user(entry, size);
  if (entry->op_array != nullptr) {
    user.op_array(static_cast<zend_op_array*>(entry->op_array));
  }
  for (auto* decl = static_cast<DeclEntry*>(entry->functions); decl != nullptr;
       decl = decl->next) {
    EngineStringUser::decl_name(decl);
    user.op_array(static_cast<zend_op_array*>(decl->stored));
  }
  for (auto* decl = static_cast<DeclEntry*>(entry->classes); decl != nullptr;
       decl = decl->next) {
    EngineStringUser::decl_name(decl);
    user.class_entry(static_cast<zend_class_entry*>(decl->stored));
  }
}

}  // namespace lf
