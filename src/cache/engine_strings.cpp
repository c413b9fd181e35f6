#include "cache/engine_strings.h"

extern "C" {
#include "php.h"
}

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "cache/shared_string_table.h"
#include "store/lf_store.h"

namespace lf {
namespace {

// A shared string: interned and persistent like a block's own strings, so
// the engine never counts references to it or frees it.
void write_shared_string(void* record, const char* bytes, uint32_t length, uint64_t hash,
                         void* context) {
  const auto* own = static_cast<const zend_string*>(context);
  auto* copy = static_cast<zend_string*>(record);
  GC_SET_REFCOUNT(copy, 1);
  GC_TYPE_INFO(copy) =
      GC_STRING |
      ((IS_STR_INTERNED | IS_STR_PERSISTENT | (GC_FLAGS(own) & IS_STR_VALID_UTF8))
       << GC_FLAGS_SHIFT);
  ZSTR_H(copy) = hash;
  ZSTR_LEN(copy) = length;
  std::memcpy(ZSTR_VAL(copy), bytes, length);
  ZSTR_VAL(copy)[length] = '\0';
}

zend_string* shared_twin_in(SharedStringTable* table, const zend_string* s) {
  auto* own = const_cast<zend_string*>(s);
  return static_cast<zend_string*>(shared_string(
      table, cache_header->arena, ZSTR_VAL(own), static_cast<uint32_t>(ZSTR_LEN(own)),
      zend_string_hash_val(own), write_shared_string, own));
}

class EngineStringUser {
 public:
  // `shared`: the segment's table, its locks held by the caller; or null.
  EngineStringUser(const CacheEntry* entry, size_t size, SharedStringTable* shared)
      : first_(reinterpret_cast<uintptr_t>(entry)),
        end_(first_ + size),
        shared_(shared) {}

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
    ZEND_HASH_MAP_FOREACH_BUCKET(&ce->constants_table, bucket) {
      table_key(bucket);
      auto* constant = static_cast<zend_class_constant*>(Z_PTR(bucket->val));
      if (inside(constant) && (Z_TYPE(constant->value) == IS_CONSTANT_AST ||
                               Z_TYPE(constant->value) == IS_ARRAY)) {
        literal(&constant->value);
      }
    }
    ZEND_HASH_FOREACH_END();
    if (inside(ce->default_properties_table)) {
      values(ce->default_properties_table, ce->default_properties_count);
    }
    if (inside(ce->default_static_members_table)) {
      values(ce->default_static_members_table, ce->default_static_members_count);
    }
  }

  // The key under which a function or class of the block is declared.
  void decl_name(DeclEntry* decl) { name(&decl->name); }

 private:
  bool inside(const void* p) const {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= first_ && at < end_;
  }

  // A constant expression (a default value, a constant's value) names
  // classes and constants by strings that its evaluation looks up.
  void literal(zval* value) {
    if (Z_TYPE_P(value) == IS_STRING) {
      Z_STR_P(value) = twin_of(Z_STR_P(value));
    } else if (Z_TYPE_P(value) == IS_CONSTANT_AST && inside(Z_AST_P(value))) {
      ast(GC_AST(Z_AST_P(value)));
    } else if (Z_TYPE_P(value) == IS_ARRAY) {
      array(Z_ARR_P(value));
    }
  }

  // A constant array's string keys are what literals of the same content
  // look up in it ($map['key'] on `$map = ['key' => ...]`, a switch's jump
  // table, a default property's array), so they take the twins too; the
  // compiler leaves such keys apart from the equal literals, and without
  // twins each lookup compares bytes. Nested arrays are walked alike.
  void array(HashTable* table) {
    if (!inside(table) || !inside(table->arData)) {
      return;  // the engine's empty array, or another block's
    }
    zval* value;
    if (HT_IS_PACKED(table)) {
      ZEND_HASH_PACKED_FOREACH_VAL(table, value) {
        if (Z_TYPE_P(value) == IS_ARRAY) {
          array(Z_ARR_P(value));
        }
      }
      ZEND_HASH_FOREACH_END();
      return;
    }
    Bucket* bucket;
    ZEND_HASH_MAP_FOREACH_BUCKET(table, bucket) {
      table_key(bucket);
      if (Z_TYPE(bucket->val) == IS_ARRAY) {
        array(Z_ARR(bucket->val));
      }
    }
    ZEND_HASH_FOREACH_END();
  }

  void ast(zend_ast* node) {
    if (node->kind == ZEND_AST_ZVAL || node->kind == ZEND_AST_CONSTANT) {
      literal(&reinterpret_cast<zend_ast_zval*>(node)->val);
      return;
    }
    if (zend_ast_is_special(node)) {
      return;  // never stored in a constant expression
    }
    uint32_t children;
    zend_ast** child;
    if (zend_ast_is_list(node)) {
      auto* list = reinterpret_cast<zend_ast_list*>(node);
      children = list->children;
      child = list->child;
    } else {
      children = zend_ast_get_num_children(node);
      child = node->child;
    }
    for (uint32_t i = 0; i < children; ++i) {
      if (child[i] != nullptr) {
        ast(child[i]);
      }
    }
  }

  void values(zval* table, int count) {
    for (int i = 0; table != nullptr && i < count; ++i) {
      if (Z_TYPE(table[i]) == IS_CONSTANT_AST || Z_TYPE(table[i]) == IS_ARRAY) {
        literal(&table[i]);
      }
    }
  }

  void name(zend_string** field) {
    if (*field != nullptr) {
      *field = twin_of(*field);
    }
  }

  // Same content, same hash: the bucket stays where it is.
  void table_key(Bucket* bucket) {
    if (bucket->key != nullptr) {
      bucket->key = twin_of(bucket->key);
    }
  }

  // The engine's string of the same content, else the segment's, or `own`.
  zend_string* twin_of(zend_string* own) {
    zend_string* twin = zend_interned_string_find_permanent(own);
    if (twin == nullptr) {
      return shared_twin_of(own);
    }
    // A class name with a slot of the block's resolves in one load; a twin
    // without one would take the engine's longer way.
    if (ZSTR_HAS_CE_CACHE(own) && !ZSTR_HAS_CE_CACHE(twin)) {
      return own;
    }
    return twin;
  }

  zend_string* shared_twin_of(zend_string* own) {
    if (shared_ == nullptr || ZSTR_HAS_CE_CACHE(own)) {
      return own;
    }
    zend_string* twin = shared_twin_in(shared_, own);
    return twin != nullptr ? twin : own;
  }

  const uintptr_t first_;
  const uintptr_t end_;
  SharedStringTable* const shared_;
};

}  // namespace

zend_string* shared_twin(const zend_string* s) {
  assert(thread_holds_directory_locks());
  SharedStringTable* table = cache_header != nullptr ? cache_header->strings : nullptr;
  return table != nullptr ? shared_twin_in(table, s) : nullptr;
}

bool in_shared_strings(const zend_string* s) {
  const SharedStringTable* table =
      cache_header != nullptr ? cache_header->strings : nullptr;
  return table != nullptr && in_shared_string_region(table, cache_header->arena, s);
}

void prepare_shared_strings() {
  cache_string_header_bytes = static_cast<uint32_t>(offsetof(zend_string, val));
}

void use_engine_strings(CacheEntry* entry, size_t size) {
  std::optional<DirectoryLock> lock;
  SharedStringTable* shared = cache_header != nullptr ? cache_header->strings : nullptr;
  if (shared != nullptr) {
    lock.emplace();
    if (!lock->held()) {
      shared = nullptr;
    }
  }
  EngineStringUser user(entry, size, shared);
  if (entry->op_array != nullptr) {
    user.op_array(static_cast<zend_op_array*>(entry->op_array));
  }
  for (auto* decl = static_cast<DeclEntry*>(entry->functions); decl != nullptr;
       decl = decl->next) {
    user.decl_name(decl);
    user.op_array(static_cast<zend_op_array*>(decl->stored));
  }
  for (auto* decl = static_cast<DeclEntry*>(entry->classes); decl != nullptr;
       decl = decl->next) {
    user.decl_name(decl);
    user.class_entry(static_cast<zend_class_entry*>(decl->stored));
  }
}

}  // namespace lf
