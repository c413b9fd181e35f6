#include "restore/linked_class_copy.h"

#include <cstring>
#include <cstddef>
#include <utility>
#include <vector>

namespace lf {
namespace {

// A class whose members a kept class may point at: the engine's own, or an
// immutable one (ours).
bool outlives_request(const zend_class_entry* ce) {
  return ce->type == ZEND_INTERNAL_CLASS || (ce->ce_flags & ZEND_ACC_IMMUTABLE);
}

bool array_outlives_request(const HashTable* ht) {
  return ht == nullptr || (GC_FLAGS(ht) & IS_ARRAY_IMMUTABLE);
}

// Values a kept class may hold: scalars, and strings, arrays and constant
// expressions of a block or of the engine. An indirect static member points
// at the parent's default, which is immutable.
bool value_outlives_request(const zval* value) {
  switch (Z_TYPE_P(value)) {
    case IS_INDIRECT:
      return true;
    case IS_STRING:
      return !Z_REFCOUNTED_P(value) && string_outlives_request(Z_STR_P(value));
    case IS_ARRAY:
      return !Z_REFCOUNTED_P(value) && array_outlives_request(Z_ARR_P(value));
    default:
      return !Z_REFCOUNTED_P(value);
  }
}

class LinkedClassCopy {
 public:
  LinkedClassCopy(const zend_class_entry* from, ClassMemory& memory)
      : from_(from), memory_(memory) {}

  zend_class_entry* run() {
    constexpr uint32_t refused = ZEND_ACC_ENUM | ZEND_ACC_UNRESOLVED_VARIANCE |
                                 ZEND_ACC_NEARLY_LINKED | ZEND_ACC_PRELOADED;
    if (from_->type != ZEND_USER_CLASS || !(from_->ce_flags & ZEND_ACC_LINKED) ||
        (from_->ce_flags & refused) || from_->backed_enum_table != nullptr) {
      return nullptr;
    }
    to_ = memory_.copy(from_);
    to_->ce_flags |= ZEND_ACC_IMMUTABLE;
    to_->refcount = 1;
    // Slots only for what a request may write. Static members live in their
    // slot once initialised; a class without any has none to initialise.
    // The mutable data holds what zend_update_class_constants evaluates; a
    // class whose constants, properties and statics need no evaluation (the
    // flag set, no AST among them) returns before reading it, and every
    // other reader falls back to the class's own tables when the field is
    // null. Each slot saved is one the engine clears at every request start.
    ZEND_MAP_PTR_INIT(to_->static_members_table, nullptr);
    if (from_->default_static_members_count > 0) {
      assign_slot(ZEND_MAP_PTR(to_->static_members_table), memory_);
    }
    ZEND_MAP_PTR_INIT(to_->mutable_data, nullptr);
    constexpr uint32_t evaluated_later =
        ZEND_ACC_HAS_AST_CONSTANTS | ZEND_ACC_HAS_AST_PROPERTIES | ZEND_ACC_HAS_AST_STATICS;
    if (!(from_->ce_flags & ZEND_ACC_CONSTANTS_UPDATED) || (from_->ce_flags & evaluated_later)) {
      assign_slot(ZEND_MAP_PTR(to_->mutable_data), memory_);
    }
    to_->inheritance_cache = nullptr;
    to_->name = memory_.string(from_->name);
    to_->info.user.filename = memory_.string(from_->info.user.filename);
    to_->info.user.doc_comment = memory_.string(from_->info.user.doc_comment);
    ok_ = array_outlives_request(from_->attributes) &&
          (from_->parent == nullptr || outlives_request(from_->parent));

    to_->default_properties_table =
        values(from_->default_properties_table, from_->default_properties_count);
    to_->default_static_members_table =
        values(from_->default_static_members_table, from_->default_static_members_count);

    // Own records first, so that pointers between them can then be moved.
    table(&to_->function_table, &from_->function_table, [this](zend_string* key, void* pointer) {
      return own_function(key, static_cast<zend_function*>(pointer));
    });
    table(&to_->properties_info, &from_->properties_info, [this](zend_string* key, void* pointer) {
      return own_property(key, static_cast<zend_property_info*>(pointer));
    });
    table(&to_->constants_table, &from_->constants_table, [this](zend_string* key, void* pointer) {
      return own_constant(key, static_cast<zend_class_constant*>(pointer));
    });
    if (!ok_) {
      return nullptr;
    }

    for (zend_op_array* method : own_methods_) {
      method->prototype = function(method->prototype);
    }
    share_method_keys();
    for (zend_op_array* method : inherited_copies_) {
      method->prototype = function(method->prototype);
    }
    zend_function** const magic[] = {
        &to_->constructor, &to_->destructor, &to_->clone,       &to_->__get,
        &to_->__set,       &to_->__unset,    &to_->__isset,     &to_->__call,
        &to_->__callstatic, &to_->__tostring, &to_->__debugInfo, &to_->__serialize,
        &to_->__unserialize};
    for (zend_function** slot : magic) {
      *slot = function(*slot);
    }
    if (from_->iterator_funcs_ptr != nullptr) {
      zend_class_iterator_funcs* funcs = memory_.copy(from_->iterator_funcs_ptr);
      for (zend_function** f : {&funcs->zf_new_iterator, &funcs->zf_valid, &funcs->zf_current,
                                &funcs->zf_key, &funcs->zf_next, &funcs->zf_rewind}) {
        *f = function(*f);
      }
      to_->iterator_funcs_ptr = funcs;
    }
    if (from_->arrayaccess_funcs_ptr != nullptr) {
      zend_class_arrayaccess_funcs* funcs = memory_.copy(from_->arrayaccess_funcs_ptr);
      for (zend_function** f : {&funcs->zf_offsetget, &funcs->zf_offsetexists,
                                &funcs->zf_offsetset, &funcs->zf_offsetunset}) {
        *f = function(*f);
      }
      to_->arrayaccess_funcs_ptr = funcs;
    }
    if (from_->properties_info_table != nullptr) {
      to_->properties_info_table =
          memory_.copy(from_->properties_info_table, static_cast<size_t>(from_->default_properties_count));
      for (int i = 0; i < from_->default_properties_count; ++i) {
        to_->properties_info_table[i] = property(to_->properties_info_table[i]);
      }
    }
    if (from_->num_interfaces > 0) {
      if (!(from_->ce_flags & ZEND_ACC_RESOLVED_INTERFACES)) {
        return nullptr;
      }
      to_->interfaces = memory_.copy(from_->interfaces, from_->num_interfaces);
      for (uint32_t i = 0; i < from_->num_interfaces; ++i) {
        ok_ = ok_ && outlives_request(to_->interfaces[i]);
      }
    }
    return ok_ ? to_ : nullptr;
  }

 private:
  // The engine finds a method by its lower-case name, the same string as a
  // key of the method table when it is the same record, or else by
  // comparing the characters. An inherited method's key is its declaring
  // class's string; the class's own code (its methods, trait methods
  // included) names it with a literal of its own block or of the trait's.
  // Such keys become that literal: the same characters and hash, and live
  // whenever the copy is used (its block is the copy's entry's, or a trait's
  // that the copy is only handed out with). The class's own calls then find
  // their methods at the first comparison.
  void share_method_keys() {
    static_assert(offsetof(Bucket, val) == 0, "a table's value is its bucket's first member");
    HashTable* methods = &to_->function_table;
    if (zend_hash_num_elements(methods) == 0) {
      return;
    }
    // Each string literal is looked up in the method table (a few methods,
    // many literals): a hash lookup per literal, nothing allocated.
    for (const zend_op_array* method : own_methods_) {
      for (int i = 0; i < method->last_literal; ++i) {
        const zval* literal = &method->literals[i];
        if (Z_TYPE_P(literal) != IS_STRING || ZSTR_H(Z_STR_P(literal)) == 0) {
          continue;
        }
        zend_string* name = Z_STR_P(literal);
        zval* found = zend_hash_find_known_hash(methods, name);
        if (found == nullptr) {
          continue;
        }
        auto* bucket = reinterpret_cast<Bucket*>(found);
        if (bucket->key != name && string_outlives_request(name)) {
          bucket->key = name;
        }
      }
    }
  }

  zval* values(const zval* source, int count) {
    if (source == nullptr || count <= 0) {
      return nullptr;
    }
    zval* copy = memory_.copy(source, static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      ok_ = ok_ && value_outlives_request(&copy[i]);
    }
    return copy;
  }

  // An embedded table: the engine's empty table is shared as it is; any
  // other gets its data in process memory and each value through `place`.
  template <typename Place>
  void table(HashTable* to, const HashTable* from, Place place) {
    if (HT_FLAGS(from) & HASH_FLAG_UNINITIALIZED) {
      return;
    }
    if (HT_IS_PACKED(from)) {
      ok_ = false;
      return;
    }
    void* data = memory_.allocate(HT_USED_SIZE(from));
    std::memcpy(data, HT_GET_DATA_ADDR(from), HT_USED_SIZE(from));
    HT_SET_DATA_ADDR(to, data);
    to->pDestructor = nullptr;
    Bucket* bucket;
    ZEND_HASH_MAP_FOREACH_BUCKET(to, bucket) {
      if (bucket->key == nullptr) {
        ok_ = false;
        return;
      }
      Z_PTR(bucket->val) = place(bucket->key, Z_PTR(bucket->val));
      bucket->key = memory_.string(bucket->key);
    }
    ZEND_HASH_FOREACH_END();
  }

  void moved(const void* from, void* to) { moved_.emplace_back(from, to); }

  void* moved_to(const void* from) const {
    for (const auto& [source, target] : moved_) {
      if (source == from) {
        return target;
      }
    }
    return nullptr;
  }

  // Whether a record of another class is that class's own, as its table
  // holds it under `key`. Linking gives a class request copies of some
  // inherited records instead (a method whose prototype changed, a constant
  // given by an expression); those are copied like the class's own.
  static bool owners_record(const HashTable* owner_table, zend_string* key, const void* record) {
    return zend_hash_find_ptr(owner_table, key) == record;
  }

  void* own_function(zend_string* key, zend_function* f) {
    if (f->type == ZEND_INTERNAL_FUNCTION) {
      if (!(f->common.fn_flags & ZEND_ACC_ARENA_ALLOCATED)) {
        return f;  // the engine's own record
      }
      // The class's copy of an inherited internal method.
      auto* copy = memory_.copy(&f->internal_function);
      ok_ = ok_ && (copy->function_name == nullptr || string_outlives_request(copy->function_name));
      moved(f, copy);
      return copy;
    }
    if (f->common.scope != from_) {
      // Inherited: the owner's immutable record, or the class's copy of it.
      ok_ = ok_ && (f->common.fn_flags & ZEND_ACC_IMMUTABLE) &&
            outlives_request(f->common.scope);
      if (!ok_ || owners_record(&f->common.scope->function_table, key, f)) {
        return f;
      }
      zend_op_array* copy = memory_.copy(&f->op_array);
      ok_ = ok_ && copy->refcount == nullptr;
      inherited_copies_.push_back(copy);
      moved(f, copy);
      return copy;
    }
    zend_op_array* method = memory_.copy(&f->op_array);
    method->fn_flags |= ZEND_ACC_IMMUTABLE;
    method->scope = to_;
    method->function_name = memory_.string(method->function_name);
    assign_slot(ZEND_MAP_PTR(method->run_time_cache), memory_);
    ZEND_MAP_PTR_INIT(method->static_variables_ptr, nullptr);
    if (method->static_variables != nullptr) {
      assign_slot(ZEND_MAP_PTR(method->static_variables_ptr), memory_);
    }
    ok_ = ok_ && method->refcount == nullptr && !(method->fn_flags & ZEND_ACC_HEAP_RT_CACHE) &&
          array_outlives_request(method->static_variables) &&
          array_outlives_request(method->attributes);
    for (uint32_t i = 0; i < method->num_dynamic_func_defs; ++i) {
      ok_ = ok_ && (method->dynamic_func_defs[i]->fn_flags & ZEND_ACC_IMMUTABLE);
    }
    own_methods_.push_back(method);
    moved(f, method);
    return method;
  }

  // A pointer to a function, moved to the copy when it is one of the class's
  // own records.
  zend_function* function(zend_function* f) {
    if (f == nullptr) {
      return nullptr;
    }
    if (void* target = moved_to(f)) {
      return static_cast<zend_function*>(target);
    }
    if (f->type == ZEND_INTERNAL_FUNCTION) {
      ok_ = ok_ && !(f->common.fn_flags & ZEND_ACC_ARENA_ALLOCATED);
    } else {
      ok_ = ok_ && (f->common.fn_flags & ZEND_ACC_IMMUTABLE);
    }
    return f;
  }

  zend_type type(zend_type t) {
    if (ZEND_TYPE_HAS_LIST(t)) {
      const zend_type_list* list = ZEND_TYPE_LIST(t);
      auto* copy = static_cast<zend_type_list*>(memory_.allocate(ZEND_TYPE_LIST_SIZE(list->num_types)));
      std::memcpy(static_cast<void*>(copy), list, ZEND_TYPE_LIST_SIZE(list->num_types));
      for (uint32_t i = 0; i < copy->num_types; ++i) {
        copy->types[i] = type(copy->types[i]);
      }
      ZEND_TYPE_SET_LIST(t, copy);
    } else if (ZEND_TYPE_HAS_NAME(t)) {
      ZEND_TYPE_SET_PTR(t, memory_.string(ZEND_TYPE_NAME(t)));
    }
    return t;
  }

  void* own_property(zend_string* key, zend_property_info* p) {
    if (p->ce != from_) {
      ok_ = ok_ && outlives_request(p->ce);
      if (!ok_ || owners_record(&p->ce->properties_info, key, p)) {
        return p;
      }
      zend_property_info* copy = memory_.copy(p);
      moved(p, copy);
      return copy;
    }
    zend_property_info* copy = memory_.copy(p);
    copy->ce = to_;
    copy->name = memory_.string(p->name);
    copy->doc_comment = memory_.string(p->doc_comment);
    copy->type = type(p->type);
    ok_ = ok_ && array_outlives_request(p->attributes);
    moved(p, copy);
    return copy;
  }

  zend_property_info* property(zend_property_info* p) {
    if (p == nullptr) {
      return nullptr;
    }
    if (void* target = moved_to(p)) {
      return static_cast<zend_property_info*>(target);
    }
    ok_ = ok_ && outlives_request(p->ce);
    return p;
  }

  void* own_constant(zend_string* key, zend_class_constant* c) {
    if (c->ce != from_) {
      ok_ = ok_ && outlives_request(c->ce);
      if (!ok_ || owners_record(&c->ce->constants_table, key, c)) {
        return c;
      }
      zend_class_constant* copy = memory_.copy(c);
      ok_ = ok_ && value_outlives_request(&c->value);
      return copy;
    }
    zend_class_constant* copy = memory_.copy(c);
    copy->ce = to_;
    copy->doc_comment = memory_.string(c->doc_comment);
    ok_ = ok_ && value_outlives_request(&c->value) && array_outlives_request(c->attributes);
    return copy;
  }

  const zend_class_entry* from_;
  ClassMemory& memory_;
  zend_class_entry* to_ = nullptr;
  bool ok_ = true;
  std::vector<std::pair<const void*, void*>> moved_;
  std::vector<zend_op_array*> own_methods_;
  std::vector<zend_op_array*> inherited_copies_;
};

}  // namespace

zend_class_entry* copy_linked_class(const zend_class_entry* linked, ClassMemory& memory) {
  return LinkedClassCopy(linked, memory).run();
}

}  // namespace lf
