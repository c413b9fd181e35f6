#include "store/lf_store.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include "zend_attributes.h"
}

namespace lf {
namespace {

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Strings up to this size (terminating zero included) are placed once per
// block; longer ones at each use.
constexpr size_t shared_string_limit = 256;

enum class Element { value, attribute };

// One walk over a compiled script that either measures the block (placing
// everything into a scratch area and counting) or copies it into the block.
// Both walks take the same steps in the same order, so the copy uses exactly
// the measured size. Rule for every step: read only the source; the place
// just obtained is only written (while measuring, later places reuse it).
class BlockBuilder {
 public:
  explicit BlockBuilder(char* block) : cursor_(block), measuring_(block == nullptr) {
    zend_hash_init(&strings_, 64, nullptr, nullptr, 0);
  }
  ~BlockBuilder() {
    zend_hash_destroy(&strings_);
    if (scratch_ != nullptr) {
      pefree(scratch_, 1);
    }
    for (int i = 0; i < retired_count_; ++i) {
      pefree(retired_[i], 1);
    }
  }
  BlockBuilder(const BlockBuilder&) = delete;
  BlockBuilder& operator=(const BlockBuilder&) = delete;

  bool storable() const { return storable_; }
  size_t used() const { return used_; }

  void* place(size_t n) {
    const size_t size = align8(n);
    used_ += size;
    if (measuring_) {
      if (size > scratch_size_) {
        // Places handed out earlier may still be written: the old scratch
        // area stays allocated until the walk ends.
        if (scratch_ != nullptr) {
          retired_[retired_count_++] = scratch_;
        }
        // Process memory, outside the request's memory limit.
        scratch_size_ = std::max({size, 2 * scratch_size_, size_t{64}});
        scratch_ = static_cast<char*>(pemalloc(scratch_size_, 1));
      }
      return scratch_;
    }
    char* at = cursor_;
    cursor_ += size;
    return at;
  }

  template <typename T>
  T* place_copy(const T* source, size_t count = 1) {
    auto* at = static_cast<T*>(place(sizeof(T) * count));
    std::memcpy(static_cast<void*>(at), source, sizeof(T) * count);
    return at;
  }

  zend_string* string(const zend_string* source) {
    const size_t length = ZSTR_LEN(source);
    const bool shared = length + 1 <= shared_string_limit;
    if (shared) {
      if (void* placed = zend_hash_str_find_ptr(&strings_, ZSTR_VAL(source), length)) {
        return static_cast<zend_string*>(placed);
      }
    }
    auto* copy = static_cast<zend_string*>(place(_ZSTR_STRUCT_SIZE(length)));
    GC_SET_REFCOUNT(copy, 1);
    // Interned: the engine never changes, counts or frees it. Persistent:
    // whoever keeps it beyond the request copies it first.
    GC_TYPE_INFO(copy) =
        GC_STRING | ((IS_STR_INTERNED | IS_STR_PERSISTENT |
                      (GC_FLAGS(source) & IS_STR_VALID_UTF8))
                     << GC_FLAGS_SHIFT);
    ZSTR_H(copy) = zend_hash_func(ZSTR_VAL(source), length);
    ZSTR_LEN(copy) = length;
    std::memcpy(ZSTR_VAL(copy), ZSTR_VAL(source), length + 1);
    if (shared) {
      zend_hash_str_add_ptr(&strings_, ZSTR_VAL(source), length, copy);
    }
    return copy;
  }

  uint8_t auto_globals() const { return auto_globals_; }

  // `target` receives the value of `source` with everything it points to
  // copied into the block.
  void value(zval* target, const zval* source) {
    std::memcpy(static_cast<void*>(target), source, sizeof(zval));  // keeps u2
    switch (Z_TYPE_P(source)) {
      case IS_UNDEF:
      case IS_NULL:
      case IS_FALSE:
      case IS_TRUE:
      case IS_LONG:
      case IS_DOUBLE:
        break;
      case IS_STRING:
        Z_STR_P(target) = string(Z_STR_P(source));
        Z_TYPE_INFO_P(target) = IS_INTERNED_STRING_EX;
        break;
      case IS_ARRAY:
        Z_ARR_P(target) = array(Z_ARR_P(source), Element::value);
        Z_TYPE_INFO_P(target) = IS_ARRAY;  // not refcounted: immutable
        break;
      case IS_CONSTANT_AST:
        Z_AST_P(target) = ast(Z_AST_P(source));
        Z_TYPE_INFO_P(target) = IS_CONSTANT_AST;  // not refcounted: immutable
        break;
      default:
        // Objects, resources, references and pointers cannot be carried.
        storable_ = false;
        break;
    }
  }

  HashTable* array(const HashTable* source, Element element) {
    auto* table = place_copy(source);
    GC_SET_REFCOUNT(table, 2);
    GC_TYPE_INFO(table) =
        GC_ARRAY | ((IS_ARRAY_IMMUTABLE | GC_NOT_COLLECTABLE) << GC_FLAGS_SHIFT);
    table->pDestructor = ZVAL_PTR_DTOR;
    table->u.flags = HT_FLAGS(source) & HASH_FLAG_MASK;

    if ((HT_FLAGS(source) & HASH_FLAG_UNINITIALIZED) || source->nNumUsed == 0) {
      // An empty table still needs a hash area of its own to point into.
      auto* hash = static_cast<uint32_t*>(place(HT_HASH_SIZE(HT_MIN_MASK)));
      hash[0] = HT_INVALID_IDX;
      hash[1] = HT_INVALID_IDX;
      table->nTableMask = HT_MIN_MASK;
      table->arData = reinterpret_cast<Bucket*>(reinterpret_cast<char*>(hash) +
                                                HT_HASH_SIZE(HT_MIN_MASK));
      table->nNumUsed = 0;
      table->nNumOfElements = 0;
      table->nInternalPointer = 0;
      table->u.flags = HASH_FLAG_UNINITIALIZED | HASH_FLAG_STATIC_KEYS |
                       (HT_FLAGS(source) & HASH_FLAG_PACKED);
      return table;
    }

    const size_t hash_size = HT_HASH_SIZE(source->nTableMask);
    if (HT_IS_PACKED(source)) {
      const size_t size = HT_PACKED_USED_SIZE(source);
      char* data = static_cast<char*>(place(size));
      std::memcpy(data, HT_GET_DATA_ADDR(source), size);
      table->arData = reinterpret_cast<Bucket*>(data + hash_size);
      auto* values = reinterpret_cast<zval*>(data + hash_size);
      for (uint32_t i = 0; i < source->nNumUsed; ++i) {
        this->element(&values[i], &source->arPacked[i], element);
      }
    } else {
      const size_t size = HT_USED_SIZE(source);
      char* data = static_cast<char*>(place(size));
      std::memcpy(data, HT_GET_DATA_ADDR(source), size);
      table->arData = reinterpret_cast<Bucket*>(data + hash_size);
      auto* buckets = reinterpret_cast<Bucket*>(data + hash_size);
      for (uint32_t i = 0; i < source->nNumUsed; ++i) {
        const Bucket* from = &source->arData[i];
        if (Z_TYPE(from->val) == IS_UNDEF) {
          continue;
        }
        if (from->key != nullptr) {
          buckets[i].key = string(from->key);
        }
        this->element(&buckets[i].val, &from->val, element);
      }
      table->u.flags |= HASH_FLAG_STATIC_KEYS;
    }
    return table;
  }

  void element(zval* target, const zval* source, Element element) {
    if (element == Element::attribute && Z_TYPE_P(source) == IS_PTR) {
      std::memcpy(static_cast<void*>(target), source, sizeof(zval));
      Z_PTR_P(target) = attribute(static_cast<const zend_attribute*>(Z_PTR_P(source)));
      return;
    }
    value(target, source);
  }

  zend_attribute* attribute(const zend_attribute* source) {
    const size_t size = ZEND_ATTRIBUTE_SIZE(source->argc);
    auto* copy = static_cast<zend_attribute*>(place(size));
    std::memcpy(static_cast<void*>(copy), source, size);
    copy->name = string(source->name);
    copy->lcname = string(source->lcname);
    for (uint32_t i = 0; i < source->argc; ++i) {
      copy->args[i].name = source->args[i].name ? string(source->args[i].name) : nullptr;
      value(&copy->args[i].value, &source->args[i].value);
    }
    return copy;
  }

  static size_t node_size(const zend_ast* node) {
    if (node->kind == ZEND_AST_ZVAL || node->kind == ZEND_AST_CONSTANT) {
      return sizeof(zend_ast_zval);
    }
    if (zend_ast_is_list(const_cast<zend_ast*>(node))) {
      const auto* list = reinterpret_cast<const zend_ast_list*>(node);
      return sizeof(zend_ast_list) - sizeof(zend_ast*) + sizeof(zend_ast*) * list->children;
    }
    return sizeof(zend_ast) - sizeof(zend_ast*) +
           sizeof(zend_ast*) * zend_ast_get_num_children(const_cast<zend_ast*>(node));
  }

  // A constant expression: the reference and its root node in one place,
  // the other nodes behind it.
  zend_ast_ref* ast(const zend_ast_ref* source) {
    const zend_ast* root = GC_AST(const_cast<zend_ast_ref*>(source));
    auto* ref = static_cast<zend_ast_ref*>(place(sizeof(zend_ast_ref) + node_size(root)));
    GC_SET_REFCOUNT(ref, 2);
    GC_TYPE_INFO(ref) = GC_CONSTANT_AST | (GC_IMMUTABLE << GC_FLAGS_SHIFT);
    fill_node(GC_AST(ref), root);
    return ref;
  }

  zend_ast* node(const zend_ast* source) {
    auto* copy = static_cast<zend_ast*>(place(node_size(source)));
    fill_node(copy, source);
    return copy;
  }

  void fill_node(zend_ast* target, const zend_ast* source) {
    if (source->kind == ZEND_AST_ZVAL || source->kind == ZEND_AST_CONSTANT) {
      auto* to = reinterpret_cast<zend_ast_zval*>(target);
      const auto* from = reinterpret_cast<const zend_ast_zval*>(source);
      to->kind = from->kind;
      to->attr = from->attr;
      value(&to->val, &from->val);
      return;
    }
    if (zend_ast_is_special(const_cast<zend_ast*>(source))) {
      storable_ = false;  // declarations do not occur in constant expressions
      return;
    }
    if (zend_ast_is_list(const_cast<zend_ast*>(source))) {
      auto* to = reinterpret_cast<zend_ast_list*>(target);
      const auto* from = reinterpret_cast<const zend_ast_list*>(source);
      to->kind = from->kind;
      to->attr = from->attr;
      to->lineno = from->lineno;
      to->children = from->children;
      for (uint32_t i = 0; i < from->children; ++i) {
        to->child[i] = from->child[i] ? node(from->child[i]) : nullptr;
      }
      return;
    }
    const uint32_t children = zend_ast_get_num_children(const_cast<zend_ast*>(source));
    target->kind = source->kind;
    target->attr = source->attr;
    target->lineno = source->lineno;
    for (uint32_t i = 0; i < children; ++i) {
      target->child[i] = source->child[i] ? node(source->child[i]) : nullptr;
    }
  }

  // `type` holds the source's type; its names and lists are replaced.
  void type(zend_type* type) {
    if (ZEND_TYPE_HAS_LIST(*type)) {
      const zend_type_list* from = ZEND_TYPE_LIST(*type);
      const size_t size = ZEND_TYPE_LIST_SIZE(from->num_types);
      auto* to = static_cast<zend_type_list*>(place(size));
      std::memcpy(static_cast<void*>(to), from, size);
      for (uint32_t i = 0; i < from->num_types; ++i) {
        zend_type item = from->types[i];
        this->type(&item);
        to->types[i] = item;
      }
      ZEND_TYPE_SET_PTR(*type, to);
    } else if (ZEND_TYPE_HAS_NAME(*type)) {
      ZEND_TYPE_SET_PTR(*type, string(ZEND_TYPE_NAME(*type)));
    }
  }

  zend_arg_info* arg_info(const zend_op_array* source) {
    uint32_t count = source->num_args;
    const zend_arg_info* first = source->arg_info;
    const bool has_return = (source->fn_flags & ZEND_ACC_HAS_RETURN_TYPE) != 0;
    if (source->fn_flags & ZEND_ACC_VARIADIC) {
      ++count;
    }
    if (has_return) {
      --first;  // the return type sits before the first argument
      ++count;
    }
    auto* copy = place_copy(first, count);
    for (uint32_t i = 0; i < count; ++i) {
      if (first[i].name != nullptr) {
        copy[i].name = string(first[i].name);
      }
      zend_type t = first[i].type;
      type(&t);
      copy[i].type = t;
      // The compiler leaves this unset for user functions: their defaults
      // live in their ops.
      copy[i].default_value = nullptr;
    }
    return has_return ? copy + 1 : copy;
  }

  // The ops and the literals in one area, literals behind the ops as the
  // engine lays them out; every constant operand's offset (relative to its
  // op) is computed for the new place.
  zend_op* opcodes(const zend_op_array* source) {
    const size_t ops_size = sizeof(zend_op) * source->last;
    const size_t literals_at = ZEND_MM_ALIGNED_SIZE_EX(ops_size, 16);
    const auto literal_count = static_cast<uint32_t>(source->last_literal);
    char* area = static_cast<char*>(place(literals_at + sizeof(zval) * literal_count));
    std::memcpy(area, source->opcodes, ops_size);
    auto* literals = reinterpret_cast<zval*>(area + literals_at);
    for (uint32_t i = 0; i < literal_count; ++i) {
      value(&literals[i], &source->literals[i]);
      note_auto_global(&source->literals[i]);
    }
    auto* ops = reinterpret_cast<zend_op*>(area);
    for (uint32_t i = 0; i < source->last; ++i) {
      const zend_op* from = &source->opcodes[i];
      if (from->op1_type == IS_CONST) {
        ops[i].op1.constant = constant_offset(source, from, from->op1, &ops[i], literals);
      }
      if (from->op2_type == IS_CONST) {
        ops[i].op2.constant = constant_offset(source, from, from->op2, &ops[i], literals);
      }
    }
    return ops;
  }

  uint32_t constant_offset(const zend_op_array* source, const zend_op* from, znode_op operand,
                           const zend_op* to, const zval* literals) {
    const zval* constant = RT_CONSTANT(from, operand);
    const ptrdiff_t index = constant - source->literals;
    if (index < 0 || index >= source->last_literal) {
      storable_ = false;
      return 0;
    }
    return static_cast<uint32_t>(reinterpret_cast<const char*>(literals + index) -
                                 reinterpret_cast<const char*>(to));
  }

  // A literal that names an auto-global: the compile asked the engine to
  // initialise it, so a hit must too.
  void note_auto_global(const zval* literal) {
    if (Z_TYPE_P(literal) != IS_STRING || Z_STRLEN_P(literal) < 4 || Z_STRVAL_P(literal)[0] != '_') {
      return;
    }
    for (int i = 0; i < auto_global_count; ++i) {
      if (zend_string_equals_cstr(Z_STR_P(literal), auto_global_names[i],
                                  std::strlen(auto_global_names[i]))) {
        auto_globals_ |= static_cast<uint8_t>(1u << i);
      }
    }
  }

  zend_op_array* op_array(const zend_op_array* source) {
    if (source->type != ZEND_USER_FUNCTION || !(source->fn_flags & ZEND_ACC_DONE_PASS_TWO)) {
      storable_ = false;
      return nullptr;
    }
    auto* copy = place_copy(source);
    // What a request writes or owns is not stored: each restore starts these.
    copy->refcount = nullptr;
    copy->scope = nullptr;
    copy->prototype = nullptr;
    ZEND_MAP_PTR_INIT(copy->run_time_cache, nullptr);
    ZEND_MAP_PTR_INIT(copy->static_variables_ptr, nullptr);
    std::memset(copy->reserved, 0, sizeof copy->reserved);

    if (source->function_name) {
      copy->function_name = string(source->function_name);
    }
    if (source->arg_info) {
      copy->arg_info = arg_info(source);
    }
    if (source->attributes) {
      copy->attributes = array(source->attributes, Element::attribute);
    }
    copy->opcodes = opcodes(source);
    copy->literals = reinterpret_cast<zval*>(
        reinterpret_cast<char*>(copy->opcodes) +
        ZEND_MM_ALIGNED_SIZE_EX(sizeof(zend_op) * source->last, 16));
    if (source->vars) {
      auto** vars = static_cast<zend_string**>(place(sizeof(zend_string*) * source->last_var));
      for (int i = 0; i < source->last_var; ++i) {
        vars[i] = string(source->vars[i]);
      }
      copy->vars = vars;
    }
    if (source->static_variables) {
      copy->static_variables = array(source->static_variables, Element::value);
    }
    if (source->live_range) {
      copy->live_range = place_copy(source->live_range, source->last_live_range);
    }
    if (source->try_catch_array) {
      copy->try_catch_array = place_copy(source->try_catch_array, source->last_try_catch);
    }
    if (source->filename) {
      copy->filename = string(source->filename);
    }
    if (source->doc_comment) {
      copy->doc_comment = string(source->doc_comment);
    }
    if (source->num_dynamic_func_defs > 0) {
      auto** defs = static_cast<zend_op_array**>(
          place(sizeof(zend_op_array*) * source->num_dynamic_func_defs));
      for (uint32_t i = 0; i < source->num_dynamic_func_defs; ++i) {
        defs[i] = op_array(source->dynamic_func_defs[i]);
      }
      copy->dynamic_func_defs = defs;
    }
    return copy;
  }

  // The whole script: entry and key, declarations, functions, main op array.
  void script(const char* key, size_t key_length, const zend_op_array* main,
              const HashTable* functions) {
    auto* entry = static_cast<CacheEntry*>(place(cache_entry_size(key_length)));
    std::memset(static_cast<void*>(entry), 0, offsetof(CacheEntry, key));
    std::memcpy(entry->key, key, key_length + 1);

    // Names first, so that equal strings later in the block share them.
    DeclEntry* first = nullptr;
    DeclEntry* last = nullptr;
    const size_t decl_count = user_function_count(functions);
    DeclEntry** decls = decl_count > 0 ? static_cast<DeclEntry**>(
                                             emalloc(sizeof(DeclEntry*) * decl_count))
                                       : nullptr;
    size_t n = 0;
    zend_string* name;
    void* pointer;
    ZEND_HASH_FOREACH_STR_KEY_PTR(const_cast<HashTable*>(functions), name, pointer) {
      auto* function = static_cast<zend_function*>(pointer);
      if (function->type != ZEND_USER_FUNCTION || name == nullptr) {
        continue;
      }
      auto* decl = static_cast<DeclEntry*>(place(sizeof(DeclEntry)));
      decl->stored = nullptr;
      decl->next = nullptr;
      decl->name = string(name);
      if (!measuring_) {
        (last != nullptr ? last->next : first) = decl;
        last = decl;
      }
      decls[n++] = decl;
    }
    ZEND_HASH_FOREACH_END();

    n = 0;
    ZEND_HASH_FOREACH_PTR(const_cast<HashTable*>(functions), pointer) {
      auto* function = static_cast<zend_function*>(pointer);
      if (function->type != ZEND_USER_FUNCTION) {
        continue;
      }
      zend_op_array* stored = op_array(&function->op_array);
      if (!measuring_) {
        decls[n]->stored = stored;
      }
      ++n;
    }
    ZEND_HASH_FOREACH_END();
    if (decls != nullptr) {
      efree(decls);
    }

    zend_op_array* stored_main = op_array(main);
    if (!measuring_) {
      entry->functions = first;
      entry->op_array = stored_main;
      entry->auto_globals = auto_globals_;
    }
  }

 private:
  static size_t user_function_count(const HashTable* functions) {
    size_t count = 0;
    void* pointer;
    ZEND_HASH_FOREACH_PTR(const_cast<HashTable*>(functions), pointer) {
      count += static_cast<zend_function*>(pointer)->type == ZEND_USER_FUNCTION;
    }
    ZEND_HASH_FOREACH_END();
    return count;
  }

  HashTable strings_;
  char* cursor_;
  bool measuring_;
  bool storable_ = true;
  uint8_t auto_globals_ = 0;
  size_t used_ = 0;
  char* scratch_ = nullptr;
  size_t scratch_size_ = 0;
  // Earlier scratch areas: each is at least twice the one before, so a walk
  // never outgrows this.
  char* retired_[64] = {};
  int retired_count_ = 0;
};

}  // namespace

size_t calc_script_size(const char* key, const zend_op_array* main_op_array,
                        const HashTable* functions, const HashTable* classes) {
  if (classes != nullptr) {
    void* pointer;
    ZEND_HASH_FOREACH_PTR(const_cast<HashTable*>(classes), pointer) {
      if (static_cast<zend_class_entry*>(pointer)->type == ZEND_USER_CLASS) {
        return 0;  // classes are not stored
      }
    }
    ZEND_HASH_FOREACH_END();
  }
  BlockBuilder builder(nullptr);
  builder.script(key, std::strlen(key), main_op_array, functions);
  return builder.storable() ? builder.used() : 0;
}

size_t copy_script(CacheEntry* entry, const char* key, size_t key_length,
                   const zend_op_array* main_op_array, const HashTable* functions) {
  BlockBuilder builder(reinterpret_cast<char*>(entry));
  builder.script(key, key_length, main_op_array, functions);
  return builder.used();
}

}  // namespace lf
