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
    for (uint32_t i = 0; i < op_array->num_dynamic_func_defs; ++i) {
      this->op_array(op_array->dynamic_func_defs[i]);
    }
  }

  void class_entry(zend_class_entry* ce) {
    if (!inside(ce)) {
      return;
    }
    void* stored;
    ZEND_HASH_MAP_FOREACH_PTR(&ce->function_table, stored) {
      auto* method = static_cast<zend_function*>(stored);
      if (method->type == ZEND_USER_FUNCTION) {
        op_array(&method->op_array);
      }
    }
    ZEND_HASH_FOREACH_END();
  }

 private:
  bool inside(const void* p) const {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= first_ && at < end_;
  }

  static void literal(zval* value) {
    if (Z_TYPE_P(value) != IS_STRING) {
      return;
    }
    zend_string* own = Z_STR_P(value);
    zend_string* twin = zend_interned_string_find_permanent(own);
    if (twin == nullptr || twin == own) {
      return;
    }
    // A class name with a slot of the block's resolves in one load; a twin
    // without one would take the engine's longer way.
    if (ZSTR_HAS_CE_CACHE(own) && !ZSTR_HAS_CE_CACHE(twin)) {
      return;
    }
    Z_STR_P(value) = twin;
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
    user.op_array(static_cast<zend_op_array*>(decl->stored));
  }
  for (auto* decl = static_cast<DeclEntry*>(entry->classes); decl != nullptr;
       decl = decl->next) {
    user.class_entry(static_cast<zend_class_entry*>(decl->stored));
  }
}

}  // namespace lf
