#include "store/lf_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cache/class_name_slots.h"
#include "optimizer/engine_handlers.h"
#include "store/class_name_shape.h"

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
  // Measures (a null block) or copies into the `capacity` bytes at `block`.
  BlockBuilder(char* block, size_t capacity)
      : cursor_(block), end_(block + capacity), measuring_(block == nullptr) {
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
  // The copy needed more than the block's capacity: it was never written
  // past the block's end, and the block must not be used.
  bool overflowed() const { return overflowed_; }

  void* place(size_t n) {
    const size_t size = align8(n);
    used_ += size;
    if (!measuring_ && size > static_cast<size_t>(end_ - cursor_)) {
      // The walks disagree: the rest of the copy goes to scratch memory.
      overflowed_ = true;
    }
    if (measuring_ || overflowed_) {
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
        auto* copy = static_cast<zend_string*>(placed);
        keep_class_name_flag(source, copy);
        return copy;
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
    keep_class_name_flag(source, copy);
    if (length < 256 && looks_like_qualified_class_name(ZSTR_VAL(copy), length)) {
      flag_class_name(copy);
    }
    if (shared) {
      zend_hash_str_add_ptr(&strings_, ZSTR_VAL(source), length, copy);
    }
    return copy;
  }

  // The class names of the block, for class_name_slots.h.
  std::vector<zend_string*> flagged_class_names;

  // A string the compiler gave a class-entry cache slot keeps the flag in
  // the block, without a slot until give_class_name_slots.
  void keep_class_name_flag(const zend_string* source, zend_string* copy) {
    if (ZSTR_HAS_CE_CACHE(source)) {
      flag_class_name(copy);
    }
  }

  // Nothing while measuring: the copy then lies in scratch memory.
  void flag_class_name(zend_string* copy) {
    if (measuring_ || ZSTR_HAS_CE_CACHE(copy) || ZSTR_LEN(copy) == 0) {
      return;
    }
    GC_ADD_FLAGS(copy, IS_STR_CLASS_NAME_MAP_PTR);
    GC_SET_REFCOUNT(copy, class_name_without_slot);
    flagged_class_names.push_back(copy);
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
          buckets[i].key = nullptr;  // a deleted slot's key may be gone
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
      // Marked as arena memory: releasing the type never frees the list.
      ZEND_TYPE_FULL_MASK(*type) |= _ZEND_TYPE_ARENA_BIT;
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
  // engine lays them out, and behind them each op's handler choice (see
  // engine_handlers.h) for a load from a cache file; every constant
  // operand's offset (relative to its op) is computed for the new place.
  zend_op* opcodes(const zend_op_array* source) {
    const size_t ops_size = sizeof(zend_op) * source->last;
    const size_t literals_at = ZEND_MM_ALIGNED_SIZE_EX(ops_size, 16);
    const auto literal_count = static_cast<uint32_t>(source->last_literal);
    const size_t choices_at = literals_at + sizeof(zval) * literal_count;
    char* area = static_cast<char*>(place(choices_at + source->last));
    std::memcpy(area, source->opcodes, ops_size);
    if (!measuring_) {
      // The engine chose each handler for the op in its place in the
      // compiled op array, and is asked again there; the op is put back.
      auto* choices = reinterpret_cast<uint8_t*>(area + choices_at);
      for (uint32_t i = 0; i < source->last; ++i) {
        choices[i] = handler_choice_of(const_cast<zend_op*>(&source->opcodes[i]));
      }
    }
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
      // While measuring, the ops lie in scratch memory that later places
      // reuse; operand offsets are valid only while the script is storable.
      const zval* name = !measuring_ && storable_ ? class_name_operand(&ops[i]) : nullptr;
      if (name != nullptr && Z_TYPE_P(name) == IS_STRING) {
        flag_class_name(Z_STR_P(name));
      }
    }
    return ops;
  }

  // The constant an op looks a class up by, or null. In the engine's own
  // cache every string of one content is one interned string, so a class
  // name used by one script shares the slot that the declaring script gave
  // it; a block's strings are its own, so its class-name operands get slots
  // of their own.
  static const zval* class_name_operand(const zend_op* op) {
    switch (op->opcode) {
      case ZEND_NEW:
      case ZEND_INIT_STATIC_METHOD_CALL:
      case ZEND_FETCH_CLASS_CONSTANT:
      case ZEND_CATCH:
        return op->op1_type == IS_CONST ? RT_CONSTANT(op, op->op1) : nullptr;
      case ZEND_INSTANCEOF:
      case ZEND_FETCH_CLASS:
      case ZEND_FETCH_STATIC_PROP_R:
      case ZEND_FETCH_STATIC_PROP_W:
      case ZEND_FETCH_STATIC_PROP_RW:
      case ZEND_FETCH_STATIC_PROP_IS:
      case ZEND_FETCH_STATIC_PROP_FUNC_ARG:
      case ZEND_FETCH_STATIC_PROP_UNSET:
      case ZEND_ASSIGN_STATIC_PROP:
      case ZEND_ASSIGN_STATIC_PROP_OP:
      case ZEND_ASSIGN_STATIC_PROP_REF:
      case ZEND_PRE_INC_STATIC_PROP:
      case ZEND_PRE_DEC_STATIC_PROP:
      case ZEND_POST_INC_STATIC_PROP:
      case ZEND_POST_DEC_STATIC_PROP:
      case ZEND_UNSET_STATIC_PROP:
      case ZEND_ISSET_ISEMPTY_STATIC_PROP:
        return op->op2_type == IS_CONST ? RT_CONSTANT(op, op->op2) : nullptr;
      default:
        return nullptr;
    }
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


  // -- classes -------------------------------------------------------------

  // A class as the compile left it: its own members only, its parent,
  // interfaces and traits by name (or linked, when it has none of them).
  // Anything a linked parent or interface would have added, or that points
  // into the engine, makes the script unstorable.
  static bool class_storable(const zend_class_entry* ce) {
    constexpr uint32_t refused = ZEND_ACC_RESOLVED_PARENT | ZEND_ACC_RESOLVED_INTERFACES |
                                 ZEND_ACC_IMMUTABLE | ZEND_ACC_PRELOADED |
                                 ZEND_ACC_FILE_CACHED | ZEND_ACC_CACHED;
    if (ce->type != ZEND_USER_CLASS || (ce->ce_flags & refused)) {
      return false;
    }
    if ((ce->ce_flags & ZEND_ACC_LINKED) &&
        (ce->parent != nullptr || ce->num_interfaces > 0 || ce->num_traits > 0)) {
      return false;
    }
    // A linked class has its property slots' table; it is rebuilt on restore.
    return ce->create_object == nullptr && ce->get_iterator == nullptr &&
           ce->get_static_method == nullptr && ce->serialize == nullptr &&
           ce->unserialize == nullptr && ce->iterator_funcs_ptr == nullptr &&
           ce->arrayaccess_funcs_ptr == nullptr && ce->backed_enum_table == nullptr &&
           ZEND_MAP_PTR(ce->static_members_table) == nullptr &&
           ZEND_MAP_PTR(ce->mutable_data) == nullptr;
  }

  zval* values(const zval* source, int count) {
    auto* copy = static_cast<zval*>(place(sizeof(zval) * static_cast<size_t>(count)));
    for (int i = 0; i < count; ++i) {
      value(&copy[i], &source[i]);  // keeps u2: the property flags
    }
    return copy;
  }

  enum class Member { method, property, constant };

  // One of the class's embedded tables. Its record was copied with the
  // class; its data follow here, keys as block strings. An empty table has
  // no data (arData null): the restore initialises it afresh.
  void member_table(HashTable* target, const HashTable* source, Member member) {
    // A plain request table once restored: the restore gives it request
    // memory and its destructor.
    GC_SET_REFCOUNT(target, 1);
    GC_TYPE_INFO(target) = GC_ARRAY;
    target->pDestructor = nullptr;
    HT_ITERATORS_COUNT(target) = 0;
    if ((HT_FLAGS(source) & HASH_FLAG_UNINITIALIZED) || source->nNumUsed == 0) {
      target->arData = nullptr;
      target->nNumUsed = 0;
      target->nNumOfElements = 0;
      target->nInternalPointer = 0;
      target->nTableMask = HT_MIN_MASK;
      target->u.flags = HASH_FLAG_UNINITIALIZED;
      return;
    }
    if (HT_IS_PACKED(source)) {
      storable_ = false;
      return;
    }
    const size_t hash_size = HT_HASH_SIZE(source->nTableMask);
    const size_t size = HT_USED_SIZE(source);
    char* data = static_cast<char*>(place(size));
    std::memcpy(data, HT_GET_DATA_ADDR(source), size);
    target->arData = reinterpret_cast<Bucket*>(data + hash_size);
    target->u.flags = (HT_FLAGS(source) & HASH_FLAG_MASK) | HASH_FLAG_STATIC_KEYS;
    target->nInternalPointer = 0;
    auto* buckets = reinterpret_cast<Bucket*>(data + hash_size);
    for (uint32_t i = 0; i < source->nNumUsed; ++i) {
      const Bucket* from = &source->arData[i];
      if (Z_TYPE(from->val) == IS_UNDEF) {
        buckets[i].key = nullptr;
        continue;
      }
      if (from->key == nullptr) {
        storable_ = false;
        return;
      }
      buckets[i].key = string(from->key);
      void* pointer = Z_PTR(from->val);
      switch (member) {
        case Member::method:
          Z_PTR(buckets[i].val) = method(static_cast<const zend_function*>(pointer));
          break;
        case Member::property:
          Z_PTR(buckets[i].val) = property(static_cast<const zend_property_info*>(pointer));
          break;
        case Member::constant:
          Z_PTR(buckets[i].val) = constant(static_cast<const zend_class_constant*>(pointer));
          break;
      }
    }
  }

  zend_op_array* method(const zend_function* source) {
    if (source->type != ZEND_USER_FUNCTION || source->common.scope != class_source_) {
      storable_ = false;
      return nullptr;
    }
    zend_op_array* stored = op_array(&source->op_array);
    methods_.push_back({source, stored});
    return stored;
  }

  // The stored method for a magic-method pointer of the class being copied.
  zend_function* stored_method(const zend_function* source) {
    if (source == nullptr) {
      return nullptr;
    }
    for (const StoredMethod& method : methods_) {
      if (method.source == source) {
        return reinterpret_cast<zend_function*>(method.stored);
      }
    }
    storable_ = false;  // a pointer to a method the class does not declare
    return nullptr;
  }

  zend_property_info* property(const zend_property_info* source) {
    if (source->ce != class_source_) {
      storable_ = false;
      return nullptr;
    }
    auto* copy = place_copy(source);
    copy->name = string(source->name);
    copy->doc_comment = source->doc_comment ? string(source->doc_comment) : nullptr;
    copy->attributes =
        source->attributes ? array(source->attributes, Element::attribute) : nullptr;
    zend_type t = source->type;
    type(&t);
    copy->type = t;
    copy->ce = nullptr;  // the restored class
    return copy;
  }

  zend_class_constant* constant(const zend_class_constant* source) {
    if (source->ce != class_source_) {
      storable_ = false;
      return nullptr;
    }
    auto* copy = place_copy(source);
    value(&copy->value, &source->value);  // keeps u2: the constant's flags
    copy->doc_comment = source->doc_comment ? string(source->doc_comment) : nullptr;
    copy->attributes =
        source->attributes ? array(source->attributes, Element::attribute) : nullptr;
    copy->ce = nullptr;  // the restored class
    return copy;
  }

  zend_class_name* class_names(const zend_class_name* source, uint32_t count) {
    auto* copy = place_copy(source, count);
    for (uint32_t i = 0; i < count; ++i) {
      copy[i].name = class_name_string(source[i].name);
      copy[i].lc_name = string(source[i].lc_name);
    }
    return copy;
  }

  // A name the engine looks a class up by (a parent, an interface, a trait):
  // linking resolves it on every declaration.
  zend_string* class_name_string(const zend_string* source) {
    zend_string* copy = string(source);
    flag_class_name(copy);
    return copy;
  }

  zend_trait_method_reference method_reference(const zend_trait_method_reference& source) {
    return {source.method_name ? string(source.method_name) : nullptr,
            source.class_name ? string(source.class_name) : nullptr};
  }

  // Null-terminated lists of trait rules.
  zend_trait_alias** trait_aliases(zend_trait_alias* const* source) {
    size_t count = 0;
    while (source[count] != nullptr) {
      ++count;
    }
    auto** list = static_cast<zend_trait_alias**>(place(sizeof(zend_trait_alias*) * (count + 1)));
    for (size_t i = 0; i < count; ++i) {
      auto* alias = place_copy(source[i]);
      alias->trait_method = method_reference(source[i]->trait_method);
      alias->alias = source[i]->alias ? string(source[i]->alias) : nullptr;
      list[i] = alias;
    }
    list[count] = nullptr;
    return list;
  }

  zend_trait_precedence** trait_precedences(zend_trait_precedence* const* source) {
    size_t count = 0;
    while (source[count] != nullptr) {
      ++count;
    }
    auto** list = static_cast<zend_trait_precedence**>(
        place(sizeof(zend_trait_precedence*) * (count + 1)));
    for (size_t i = 0; i < count; ++i) {
      const zend_trait_precedence* from = source[i];
      const uint32_t excludes = from->num_excludes;
      const size_t size = sizeof(zend_trait_precedence) +
                          sizeof(zend_string*) * (excludes > 0 ? excludes - 1 : 0);
      auto* precedence = static_cast<zend_trait_precedence*>(place(size));
      std::memcpy(static_cast<void*>(precedence), from, size);
      precedence->trait_method = method_reference(from->trait_method);
      for (uint32_t j = 0; j < excludes; ++j) {
        precedence->exclude_class_names[j] = string(from->exclude_class_names[j]);
      }
      list[i] = precedence;
    }
    list[count] = nullptr;
    return list;
  }

  zend_class_entry* class_entry(const zend_class_entry* source) {
    if (!class_storable(source)) {
      storable_ = false;
      return nullptr;
    }
    class_source_ = source;
    methods_.clear();
    auto* copy = place_copy(source);
    copy->name = string(source->name);
    if (!(source->ce_flags & ZEND_ACC_LINKED) && source->parent_name != nullptr) {
      copy->parent_name = class_name_string(source->parent_name);
    } else {
      copy->parent = nullptr;
    }
    copy->refcount = 1;
    // Names, interface, trait and attribute data are the block's: the engine
    // must not free them with the class.
    copy->ce_flags |= ZEND_ACC_CACHED;
    ZEND_MAP_PTR_INIT(copy->static_members_table, nullptr);
    ZEND_MAP_PTR_INIT(copy->mutable_data, nullptr);
    copy->inheritance_cache = nullptr;
    copy->properties_info_table = nullptr;  // rebuilt by the restore or the linking

    if (source->default_properties_table != nullptr) {
      copy->default_properties_table =
          values(source->default_properties_table, source->default_properties_count);
    }
    if (source->default_static_members_table != nullptr) {
      copy->default_static_members_table =
          values(source->default_static_members_table, source->default_static_members_count);
    }
    member_table(&copy->function_table, &source->function_table, Member::method);
    member_table(&copy->properties_info, &source->properties_info, Member::property);
    member_table(&copy->constants_table, &source->constants_table, Member::constant);

    copy->constructor = stored_method(source->constructor);
    copy->destructor = stored_method(source->destructor);
    copy->clone = stored_method(source->clone);
    copy->__get = stored_method(source->__get);
    copy->__set = stored_method(source->__set);
    copy->__unset = stored_method(source->__unset);
    copy->__isset = stored_method(source->__isset);
    copy->__call = stored_method(source->__call);
    copy->__callstatic = stored_method(source->__callstatic);
    copy->__tostring = stored_method(source->__tostring);
    copy->__debugInfo = stored_method(source->__debugInfo);
    copy->__serialize = stored_method(source->__serialize);
    copy->__unserialize = stored_method(source->__unserialize);

    if (source->num_interfaces > 0) {
      copy->interface_names = class_names(source->interface_names, source->num_interfaces);
    }
    if (source->num_traits > 0) {
      copy->trait_names = class_names(source->trait_names, source->num_traits);
    }
    if (source->trait_aliases != nullptr) {
      copy->trait_aliases = trait_aliases(source->trait_aliases);
    }
    if (source->trait_precedences != nullptr) {
      copy->trait_precedences = trait_precedences(source->trait_precedences);
    }
    if (source->attributes != nullptr) {
      copy->attributes = array(source->attributes, Element::attribute);
    }
    if (source->info.user.filename != nullptr) {
      copy->info.user.filename = string(source->info.user.filename);
    }
    if (source->info.user.doc_comment != nullptr) {
      copy->info.user.doc_comment = string(source->info.user.doc_comment);
    }
    class_source_ = nullptr;
    return copy;
  }

  // The whole script: entry and key, declarations, classes, functions, main
  // op array.
  void script(const char* key, size_t key_length, const zend_op_array* main,
              const HashTable* functions, const HashTable* classes,
              const CompileWarnings& warnings) {
    auto* entry = static_cast<CacheEntry*>(place(cache_entry_size(key_length)));
    std::memset(static_cast<void*>(entry), 0, offsetof(CacheEntry, key));
    std::memcpy(entry->key, key, key_length + 1);

    // Names first, so that equal strings later in the block share them.
    std::vector<DeclEntry*> class_decls = declarations(classes, is_user_class);
    std::vector<DeclEntry*> function_decls = declarations(functions, is_user_function);

    size_t n = 0;
    void* pointer;
    if (classes != nullptr) {
      ZEND_HASH_FOREACH_PTR(const_cast<HashTable*>(classes), pointer) {
        if (!is_user_class(pointer)) {
          continue;
        }
        zend_class_entry* stored = class_entry(static_cast<const zend_class_entry*>(pointer));
        if (!measuring_) {
          class_decls[n]->stored = stored;
        }
        ++n;
      }
      ZEND_HASH_FOREACH_END();
    }
    n = 0;
    ZEND_HASH_FOREACH_PTR(const_cast<HashTable*>(functions), pointer) {
      if (!is_user_function(pointer)) {
        continue;
      }
      zend_op_array* stored = op_array(&static_cast<zend_function*>(pointer)->op_array);
      if (!measuring_) {
        function_decls[n]->stored = stored;
      }
      ++n;
    }
    ZEND_HASH_FOREACH_END();

    zend_op_array* stored_main = op_array(main);
    StoredWarning* first_warning = nullptr;
    StoredWarning* last_warning = nullptr;
    for (uint32_t i = 0; i < warnings.count; ++i) {
      const zend_error_info* error = warnings.errors[i];
      if (error->type == 0 || (error->type & ~E_ALL) != 0 || (error->type & E_FATAL_ERRORS) != 0) {
        storable_ = false;  // a hit cannot repeat a fatal error
        continue;
      }
      auto* warning = static_cast<StoredWarning*>(place(sizeof(StoredWarning)));
      zend_string* filename = error->filename ? string(error->filename) : nullptr;
      zend_string* message = string(error->message);
      if (measuring_) {
        continue;
      }
      *warning = {nullptr, filename, message, error->type, error->lineno};
      (last_warning != nullptr ? last_warning->next : first_warning) = warning;
      last_warning = warning;
    }
    if (!measuring_) {
      entry->classes = class_decls.empty() ? nullptr : class_decls.front();
      entry->functions = function_decls.empty() ? nullptr : function_decls.front();
      entry->op_array = stored_main;
      entry->auto_globals = auto_globals_;
      entry->warnings = first_warning;
    }
  }

 private:
  static bool is_user_function(const void* pointer) {
    return static_cast<const zend_function*>(pointer)->type == ZEND_USER_FUNCTION;
  }
  static bool is_user_class(const void* pointer) {
    return static_cast<const zend_class_entry*>(pointer)->type == ZEND_USER_CLASS;
  }

  // One declaration (with its name) per user entry of `table`, in table
  // order and chained in that order; their `stored` is filled later.
  std::vector<DeclEntry*> declarations(const HashTable* table, bool (*taken)(const void*)) {
    std::vector<DeclEntry*> decls;
    if (table == nullptr) {
      return decls;
    }
    zend_string* name;
    void* pointer;
    ZEND_HASH_FOREACH_STR_KEY_PTR(const_cast<HashTable*>(table), name, pointer) {
      if (!taken(pointer)) {
        continue;
      }
      if (name == nullptr) {
        storable_ = false;
        continue;
      }
      auto* decl = static_cast<DeclEntry*>(place(sizeof(DeclEntry)));
      decl->stored = nullptr;
      decl->next = nullptr;
      decl->name = string(name);
      if (!measuring_ && !decls.empty()) {
        decls.back()->next = decl;
      }
      decls.push_back(decl);
    }
    ZEND_HASH_FOREACH_END();
    return decls;
  }

  struct StoredMethod {
    const zend_function* source;
    zend_op_array* stored;
  };
  const zend_class_entry* class_source_ = nullptr;  // the class being copied
  std::vector<StoredMethod> methods_;                // its methods so far

  HashTable strings_;
  char* cursor_;
  char* end_;
  bool measuring_;
  bool overflowed_ = false;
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
                        const HashTable* functions, const HashTable* classes,
                        const CompileWarnings& warnings) {
  BlockBuilder builder(nullptr, 0);
  builder.script(key, std::strlen(key), main_op_array, functions, classes, warnings);
  return builder.storable() ? builder.used() : 0;
}

size_t copy_script(CacheEntry* entry, size_t block_size, const char* key, size_t key_length,
                   const zend_op_array* main_op_array, const HashTable* functions,
                   const HashTable* classes, const CompileWarnings& warnings,
                   std::vector<zend_string*>* class_names) {
  BlockBuilder builder(reinterpret_cast<char*>(entry), block_size);
  builder.script(key, key_length, main_op_array, functions, classes, warnings);
  if (builder.overflowed()) {
    return 0;
  }
  if (class_names != nullptr) {
    *class_names = std::move(builder.flagged_class_names);
  }
  return builder.used();
}

bool is_runtime_class_key(const zend_string* key) {
  return std::memchr(ZSTR_VAL(key), '\0', ZSTR_LEN(key)) != nullptr;
}

}  // namespace lf
