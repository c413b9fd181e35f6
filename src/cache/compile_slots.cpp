/*
 * Gives back the map_ptr slots that one compile took for class names, so that the next compile can
 * use the same numbers. A collector walks the compile's main script, functions and classes and
 * gathers the interned names whose slot lies in the range the compile added. Only when those names
 * account for the whole range are they stripped of their slots and the end of the table moved
 * back; otherwise nothing is changed and the result is false.
 */
#include "cache/compile_slots.h"

#include <vector>

#include "cache/class_name_slots.h"

namespace lf {
namespace {

class SlotNames {
 public:
  SlotNames(uint64_t first, uint64_t end) : first_(first), end_(end) {}

  // With 8-byte pointers, a reference count of 8001 means slot 1000. A slot below the range was
  // there before the compile and keeps its number.
  void name(zend_string* s) {
    if (s == nullptr || !ZSTR_HAS_CE_CACHE(s) || !ZSTR_IS_INTERNED(s)) {
      return;
    }
    // The engine's encoding: the slot's byte offset from the biased base.
    const uint64_t slot = (uint64_t{GC_REFCOUNT(s)} - 1) / sizeof(void*);
    if (slot < first_ || slot >= end_) {
      return;
    }
    // The caller compares the number of names with the number of slots, so a name counted twice
    // could hide one that was missed.
    for (zend_string* seen : names_) {
      if (seen == s) {
        return;
      }
    }
    names_.push_back(s);
  }

  void type(zend_type t) {
    if (ZEND_TYPE_HAS_LIST(t)) {
      zend_type* inner;
      ZEND_TYPE_LIST_FOREACH(ZEND_TYPE_LIST(t), inner) { type(*inner); }
      ZEND_TYPE_LIST_FOREACH_END();
    } else if (ZEND_TYPE_HAS_NAME(t)) {
      name(ZEND_TYPE_NAME(t));
    }
  }

  void function(const zend_op_array* op_array) {
    if (op_array->arg_info != nullptr) {
      // The engine keeps the return type at index -1 and leaves a variadic parameter out of
      // num_args: two parameters, a variadic and a return type run from -1 to 2. The signed index
      // is needed for that start.
      const bool returns = (op_array->fn_flags & ZEND_ACC_HAS_RETURN_TYPE) != 0;
      const uint32_t count =
          op_array->num_args + ((op_array->fn_flags & ZEND_ACC_VARIADIC) ? 1 : 0);
      for (int64_t i = returns ? -1 : 0; i < static_cast<int64_t>(count); ++i) {
        type(op_array->arg_info[i].type);
      }
    }
    // Closures and functions declared inside a body hang off their op_array, hence the recursion.
    for (uint32_t i = 0; i < op_array->num_dynamic_func_defs; ++i) {
      function(op_array->dynamic_func_defs[i]);
    }
  }

  void functions(HashTable* table, uint32_t from) {
    void* pointer;
    ZEND_HASH_MAP_FOREACH_PTR_FROM(table, pointer, from) {
      const auto* f = static_cast<const zend_function*>(pointer);
      if (f->type == ZEND_USER_FUNCTION) {
        function(&f->op_array);
      }
    }
    ZEND_HASH_FOREACH_END();
  }

  void classes(HashTable* table, uint32_t from) {
    void* pointer;
    ZEND_HASH_MAP_FOREACH_PTR_FROM(table, pointer, from) {
      auto* ce = static_cast<zend_class_entry*>(pointer);
      if (ce->type != ZEND_USER_CLASS) {
        continue;
      }
      name(ce->name);
      void* member;
      ZEND_HASH_MAP_FOREACH_PTR(&ce->properties_info, member) {
        const auto* property = static_cast<const zend_property_info*>(member);
        // An inherited property belongs to the class that declared it.
        if (property->ce == ce) {
          type(property->type);
        }
      }
      ZEND_HASH_FOREACH_END();
      ZEND_HASH_MAP_FOREACH_PTR(&ce->function_table, member) {
        const auto* method = static_cast<const zend_function*>(member);
        if (method->type == ZEND_USER_FUNCTION && method->common.scope == ce) {
          function(&method->op_array);
        }
      }
      ZEND_HASH_FOREACH_END();
    }
    ZEND_HASH_FOREACH_END();
  }

  const std::vector<zend_string*>& found() const { return names_; }

 private:
  const uint64_t first_;
  const uint64_t end_;
  std::vector<zend_string*> names_;  // a compile names few classes
};

}  // namespace

bool take_back_compile_slots(uint64_t table_end, const zend_op_array* main,
                             HashTable* functions, uint32_t functions_from,
                             HashTable* classes, uint32_t classes_from) {
  const uint64_t compile_end = CG(map_ptr_last);
  if (compile_end <= table_end) {
    return false;
  }
  SlotNames names(table_end, compile_end);
  names.function(main);
  names.functions(functions, functions_from);
  names.classes(classes, classes_from);
  // Every slot must belong to a name found: one missed would keep a number
  // that the table hands out again.
  if (names.found().size() != compile_end - table_end) {
    return false;
  }
  for (zend_string* s : names.found()) {
    GC_SET_REFCOUNT(s, class_name_without_slot);
  }
  CG(map_ptr_last) = table_end;
  return true;
}

}  // namespace lf
