#include "restore/fixup_block.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

extern "C" {
#include "php.h"
#include "zend_attributes.h"
#include "zend_vm.h"
}

#include "cache/class_name_slots.h"
#include "optimizer/engine_handlers.h"
#include "restore/block_units.h"
#include "store/lf_store.h"

namespace lf {
namespace {

// Nesting of values, tables, expressions, types and op arrays the walk
// follows; deeper blocks are refused rather than risk the stack.
constexpr int depth_limit = 512;

// The flags the store gives block strings, tables and expressions.
constexpr uint32_t string_type_info =
    GC_STRING | ((IS_STR_INTERNED | IS_STR_PERSISTENT) << GC_FLAGS_SHIFT);
constexpr uint32_t string_type_info_utf8 = string_type_info | (IS_STR_VALID_UTF8 << GC_FLAGS_SHIFT);
constexpr uint32_t array_type_info =
    GC_ARRAY | ((IS_ARRAY_IMMUTABLE | GC_NOT_COLLECTABLE) << GC_FLAGS_SHIFT);
constexpr uint32_t ast_type_info = GC_CONSTANT_AST | (GC_IMMUTABLE << GC_FLAGS_SHIFT);

enum class Element { value, attribute };

// Which opcode numbers the engine's VM has (a number without a name is a
// gap), read from the engine once per process.
using OpcodeTable = std::array<bool, 256>;

const OpcodeTable& vm_opcodes() {
  static const OpcodeTable table = [] {
    OpcodeTable known{};
    for (unsigned opcode = 0; opcode <= ZEND_VM_LAST_OPCODE; ++opcode) {
      known[opcode] = zend_get_opcode_name(static_cast<zend_uchar>(opcode)) != nullptr;
    }
    return known;
  }();
  return table;
}

// One walk over the block that checks and relocates as it goes: each pointer
// field is read once, as an address of the old place, checked (translated
// into the block, with the record it names), and only then given its new
// value; a record is walked only after the field that leads to it was
// checked. So every value a check reads was either checked itself or lies in
// a record the walk has placed, and nothing is written outside the block.
// A refused block is left part relocated: it is never used.
class BlockWalker {
 public:
  BlockWalker(CacheEntry* entry, size_t size, std::vector<zend_string*>* class_names)
      : base_(reinterpret_cast<char*>(entry)),
        size_(size),
        old_base_(reinterpret_cast<uintptr_t>(entry->next)),
        vm_opcodes_(vm_opcodes()),
        units_(size),
        class_names_(class_names) {}

  // The source line of the check that refused the block, or 0.
  int refused_at() const { return refused_at_; }

  bool block() {
    if (!units_.usable()) {
      return refuse(__LINE__);  // no memory for the walk's map
    }
    auto* entry = reinterpret_cast<CacheEntry*>(base_);
    const size_t key_room = size_ - offsetof(CacheEntry, key);
    const auto* key_end = static_cast<const char*>(std::memchr(entry->key, '\0', key_room));
    if (key_end == nullptr) {
      return refuse(__LINE__);
    }
    if (!claim(base_, cache_entry_size(static_cast<size_t>(key_end - entry->key))) ||
        entry->size != size_) {
      return refuse(__LINE__);
    }
    if (entry->op_array == nullptr) {
      return refuse(__LINE__);
    }
    auto** main = reinterpret_cast<zend_op_array**>(&entry->op_array);
    return declarations(reinterpret_cast<DeclEntry**>(&entry->classes), Declared::class_entry) &&
           declarations(reinterpret_cast<DeclEntry**>(&entry->functions), Declared::function) &&
           op_array(main) && warnings(reinterpret_cast<StoredWarning**>(&entry->warnings));
  }

 private:
  using Unit = BlockUnits::Kind;

  bool refuse(int line) const {
    if (refused_at_ == 0) {
      refused_at_ = line;
    }
    return false;
  }

  // The place in the block that an old address names, when `bytes` from it
  // lie inside the block and it is 8-byte aligned; else null.
  char* at(uintptr_t old, size_t bytes) const {
    const uintptr_t offset = old - old_base_;  // wraps for addresses below the base
    if (offset >= size_ || bytes > size_ - offset || offset % 8 != 0) {
      return nullptr;
    }
    return base_ + offset;
  }

  // Follows a pointer field: null stays null (*present false); otherwise the
  // record of at least `bytes` it points to must lie in the block, and the
  // field gets its new value.
  template <typename T>
  bool follow(T** field, size_t bytes, T** place, bool* present = nullptr) {
    const auto old = reinterpret_cast<uintptr_t>(*field);
    if (present != nullptr) {
      *present = old != 0;
    }
    if (old == 0) {
      *place = nullptr;
      return present != nullptr;  // null only where the caller allows it
    }
    char* where = at(old, bytes);
    if (where == nullptr) {
      return refuse(__LINE__);
    }
    *place = reinterpret_cast<T*>(where);
    *field = *place;
    return true;
  }

  bool fits(const void* p, size_t bytes) const {
    const auto offset = static_cast<size_t>(static_cast<const char*>(p) - base_);
    return offset <= size_ && bytes <= size_ - offset;
  }

  bool mark(const void* p, size_t bytes, Unit kind) {
    // A place before the block wraps to an offset beyond it, which the map
    // refuses like any range that does not fit.
    const auto offset = static_cast<size_t>(static_cast<const char*>(p) - base_);
    return units_.mark(offset, bytes, kind) || refuse(__LINE__);
  }

  // A record that holds pointers (or that the engine reads as a whole):
  // placed once, overlapping nothing else.
  bool claim(const void* p, size_t bytes) { return mark(p, bytes, Unit::record); }

  // The `count` records of T a field points to, claimed as one record: the
  // field is null exactly when `count` is 0 (*records null then).
  template <typename T, typename Count>
  bool records(T** field, Count count, T** records) {
    if constexpr (std::is_signed_v<Count>) {
      if (count < 0) {
        return refuse(__LINE__);
      }
    }
    if (static_cast<size_t>(count) > size_ / sizeof(T)) {
      return refuse(__LINE__);
    }
    if (count == 0) {
      *records = nullptr;
      return *field == nullptr || refuse(__LINE__);
    }
    const size_t bytes = sizeof(T) * static_cast<size_t>(count);
    return (follow(field, bytes, records) && claim(*records, bytes)) || refuse(__LINE__);
  }

  class Nesting {
   public:
    explicit Nesting(int* depth) : depth_(depth) { ++*depth_; }
    ~Nesting() { --*depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool ok() const { return *depth_ <= depth_limit; }

   private:
    int* depth_;
  };

  // --- strings -----------------------------------------------------------

  bool string(zend_string** field, bool nullable = false) {
    zend_string* s;
    bool present;
    if (!follow(field, _ZSTR_HEADER_SIZE + 1, &s, &present)) {
      return refuse(__LINE__);
    }
    if (!present) {
      return nullable;
    }
    const size_t room = size_ - static_cast<size_t>(reinterpret_cast<char*>(s) - base_);
    if (ZSTR_LEN(s) > room - _ZSTR_HEADER_SIZE - 1 || ZSTR_VAL(s)[ZSTR_LEN(s)] != '\0') {
      return refuse(__LINE__);
    }
    const uint32_t type_info = GC_TYPE_INFO(s) & ~(IS_STR_CLASS_NAME_MAP_PTR << GC_FLAGS_SHIFT);
    if (type_info != string_type_info && type_info != string_type_info_utf8) {
      return refuse(__LINE__);
    }
    if (!mark(s, _ZSTR_HEADER_SIZE + ZSTR_LEN(s) + 1, Unit::string)) {
      return false;
    }
    if (ZSTR_HAS_CE_CACHE(s)) {
      // A class name's slot number in a file is never used: it is given anew
      // (a string met twice is given the same slot twice).
      GC_SET_REFCOUNT(s, class_name_without_slot);
      if (class_names_ != nullptr) {
        class_names_->push_back(s);
      }
    }
    return true;
  }

  // --- values ------------------------------------------------------------

  bool value(zval* z, bool undef_allowed = false) {
    if (Z_TYPE_FLAGS_P(z) != 0) {
      return refuse(__LINE__);  // block values are never counted
    }
    switch (Z_TYPE_P(z)) {
      case IS_UNDEF:
        return undef_allowed;
      case IS_NULL:
      case IS_FALSE:
      case IS_TRUE:
      case IS_LONG:
      case IS_DOUBLE:
        return true;
      case IS_STRING:
        return string(&Z_STR_P(z));
      case IS_ARRAY:
        return array(&Z_ARR_P(z), Element::value);
      case IS_CONSTANT_AST:
        return ast(&Z_AST_P(z));
      default:
        return refuse(__LINE__);
    }
  }

  bool element(zval* z, Element kind) {
    if (kind == Element::attribute) {
      if (Z_TYPE_INFO_P(z) != IS_PTR) {
        return refuse(__LINE__);
      }
      return attribute(reinterpret_cast<zend_attribute**>(&Z_PTR_P(z)));
    }
    return value(z, true);
  }

  // --- tables ------------------------------------------------------------

  bool array(HashTable** field, Element kind) {
    Nesting nesting(&depth_);
    HashTable* table;
    if (!nesting.ok() || !follow(field, sizeof(HashTable), &table) ||
        !claim(table, sizeof(HashTable))) {
      return refuse(__LINE__);
    }
    if (GC_TYPE_INFO(table) != array_type_info || (HT_FLAGS(table) & ~HASH_FLAG_MASK) != 0 ||
        table->nNumUsed > table->nTableSize || table->nTableSize > HT_MAX_SIZE ||
        table->nNumOfElements > table->nNumUsed || table->nInternalPointer > table->nNumUsed) {
      return refuse(__LINE__);
    }
    const bool packed = (HT_FLAGS(table) & HASH_FLAG_PACKED) != 0;
    const bool uninitialized = (HT_FLAGS(table) & HASH_FLAG_UNINITIALIZED) != 0;
    if ((packed || uninitialized) && table->nTableMask != HT_MIN_MASK) {
      return refuse(__LINE__);
    }
    if (!packed && !uninitialized && !hash_shape(table)) {
      return refuse(__LINE__);
    }
    if (uninitialized && table->nNumUsed != 0) {
      return refuse(__LINE__);
    }
    const size_t hash_size = HT_HASH_SIZE(table->nTableMask);
    const size_t data_size = packed ? sizeof(zval) * table->nNumUsed
                                    : sizeof(Bucket) * table->nNumUsed;
    // arData points behind the hash area.
    const auto old_data = reinterpret_cast<uintptr_t>(table->arData);
    char* area = at(old_data - hash_size, hash_size + data_size);
    if (old_data == 0 || area == nullptr || !claim(area, hash_size + data_size)) {
      return refuse(__LINE__);
    }
    table->arData = reinterpret_cast<Bucket*>(area + hash_size);
    table->pDestructor = ZVAL_PTR_DTOR;  // this process's function
    const auto* hash = reinterpret_cast<const uint32_t*>(area);
    if (packed || uninitialized) {
      if (hash[0] != HT_INVALID_IDX || hash[1] != HT_INVALID_IDX) {
        return refuse(__LINE__);
      }
    }
    if (packed) {
      uint32_t elements = 0;
      auto* values = reinterpret_cast<zval*>(area + hash_size);
      for (uint32_t i = 0; i < table->nNumUsed; ++i) {
        if (Z_TYPE(values[i]) != IS_UNDEF) {
          ++elements;
        }
        if (!element(&values[i], kind)) {
          return refuse(__LINE__);
        }
      }
      return elements == table->nNumOfElements;
    }
    return buckets(table, area, !uninitialized, false,
                   [&](Bucket* bucket) { return element(&bucket->val, kind); });
  }

  // The buckets of a hash whose hash area and data start at `area`: every
  // hash slot (when `check_slots`) names a used bucket, chains run towards
  // lower indexes (so they end), keys are block strings (required when
  // `keys_required`), `visit` accepts every used bucket, and the used
  // buckets are as many as the table says.
  template <typename Visit>
  bool buckets(const HashTable* table, char* area, bool check_slots, bool keys_required,
               Visit visit) {
    const size_t hash_size = HT_HASH_SIZE(table->nTableMask);
    const auto* hash = reinterpret_cast<const uint32_t*>(area);
    auto* buckets = reinterpret_cast<Bucket*>(area + hash_size);
    auto usable = [&](uint32_t index) {
      return index == HT_INVALID_IDX ||
             (index < table->nNumUsed && Z_TYPE(buckets[index].val) != IS_UNDEF);
    };
    if (check_slots) {
      for (uint32_t i = 0; i < hash_size / sizeof(uint32_t); ++i) {
        if (hash[i] != HT_INVALID_IDX && !usable(HT_HASH_TO_IDX(hash[i]))) {
          return refuse(__LINE__);
        }
      }
    }
    uint32_t elements = 0;
    for (uint32_t i = 0; i < table->nNumUsed; ++i) {
      Bucket* bucket = &buckets[i];
      if (Z_TYPE(bucket->val) == IS_UNDEF) {
        continue;  // unreachable: neither chains nor iteration visit it
      }
      ++elements;
      const uint32_t next = Z_NEXT(bucket->val);
      if (next != HT_INVALID_IDX && (HT_HASH_TO_IDX(next) >= i || !usable(HT_HASH_TO_IDX(next)))) {
        return refuse(__LINE__);
      }
      if ((bucket->key == nullptr && keys_required) ||
          (bucket->key != nullptr && !string(&bucket->key)) || !visit(bucket)) {
        return refuse(__LINE__);
      }
    }
    return elements == table->nNumOfElements ? true : refuse(__LINE__);
  }

  // The size, mask and counts of a hash (not packed, not uninitialised).
  static bool hash_shape(const HashTable* table) {
    return table->nTableSize >= HT_MIN_SIZE && table->nTableSize <= HT_MAX_SIZE &&
           (table->nTableSize & (table->nTableSize - 1)) == 0 &&
           table->nTableMask == HT_SIZE_TO_MASK(table->nTableSize) &&
           table->nNumUsed <= table->nTableSize && table->nNumOfElements <= table->nNumUsed &&
           table->nInternalPointer <= table->nNumUsed;
  }

  // --- attributes ----------------------------------------------------------

  bool attribute(zend_attribute** field) {
    zend_attribute* a;
    if (!follow(field, ZEND_ATTRIBUTE_SIZE(0), &a)) {
      return refuse(__LINE__);
    }
    if (a->argc > size_ / sizeof(zend_attribute_arg) ||
        !claim(a, ZEND_ATTRIBUTE_SIZE(a->argc))) {
      return refuse(__LINE__);
    }
    if (!string(&a->name) || !string(&a->lcname)) {
      return refuse(__LINE__);
    }
    for (uint32_t i = 0; i < a->argc; ++i) {
      if (!string(&a->args[i].name, true) || !value(&a->args[i].value)) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  // --- constant expressions ---------------------------------------------

  // Bytes of the node at `node`, or 0 when its kind cannot be in a block or
  // its header does not lie in the block.
  size_t node_size(const zend_ast* node) const {
    if (!fits(node, sizeof(zend_ast))) {
      return 0;
    }
    if (node->kind == ZEND_AST_ZVAL || node->kind == ZEND_AST_CONSTANT) {
      return sizeof(zend_ast_zval);
    }
    if ((node->kind >> ZEND_AST_SPECIAL_SHIFT) & 1) {
      return 0;  // declarations and compiler nodes
    }
    if ((node->kind >> ZEND_AST_IS_LIST_SHIFT) & 1) {
      const auto* list = reinterpret_cast<const zend_ast_list*>(node);
      if (!fits(list, sizeof(zend_ast_list)) || list->children > size_ / sizeof(zend_ast*)) {
        return 0;
      }
      return sizeof(zend_ast_list) - sizeof(zend_ast*) + sizeof(zend_ast*) * list->children;
    }
    const uint32_t children = node->kind >> ZEND_AST_NUM_CHILDREN_SHIFT;
    return sizeof(zend_ast) - sizeof(zend_ast*) + sizeof(zend_ast*) * children;
  }

  bool ast(zend_ast_ref** field) {
    zend_ast_ref* ref;
    if (!follow(field, sizeof(zend_ast_ref) + sizeof(zend_ast), &ref)) {
      return refuse(__LINE__);
    }
    if (GC_TYPE_INFO(ref) != ast_type_info) {
      return refuse(__LINE__);
    }
    zend_ast* root = GC_AST(ref);
    const size_t root_size = node_size(root);
    if (root_size == 0 || !claim(ref, sizeof(zend_ast_ref) + root_size)) {
      return refuse(__LINE__);
    }
    return node_contents(root);
  }

  bool node(zend_ast** field) {
    Nesting nesting(&depth_);
    zend_ast* node;
    bool present;
    if (!nesting.ok() || !follow(field, sizeof(zend_ast), &node, &present)) {
      return refuse(__LINE__);
    }
    if (!present) {
      return true;  // absent children stay absent
    }
    const size_t size = node_size(node);
    return size != 0 && claim(node, size) && node_contents(node);
  }

  bool node_contents(zend_ast* node) {
    if (node->kind == ZEND_AST_ZVAL || node->kind == ZEND_AST_CONSTANT) {
      zval* val = &reinterpret_cast<zend_ast_zval*>(node)->val;
      if (node->kind == ZEND_AST_CONSTANT && Z_TYPE_P(val) != IS_STRING) {
        return refuse(__LINE__);  // the engine reads a constant's name
      }
      return value(val);
    }
    if ((node->kind >> ZEND_AST_IS_LIST_SHIFT) & 1) {
      auto* list = reinterpret_cast<zend_ast_list*>(node);
      for (uint32_t i = 0; i < list->children; ++i) {
        if (!this->node(&list->child[i])) {
          return refuse(__LINE__);
        }
      }
      return true;
    }
    const uint32_t children = node->kind >> ZEND_AST_NUM_CHILDREN_SHIFT;
    for (uint32_t i = 0; i < children; ++i) {
      if (!this->node(&node->child[i])) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  // --- types -------------------------------------------------------------

  bool type(zend_type* t) {
    Nesting nesting(&depth_);
    if (!nesting.ok()) {
      return refuse(__LINE__);
    }
    const bool has_name = ZEND_TYPE_HAS_NAME(*t);
    const bool has_list = ZEND_TYPE_HAS_LIST(*t);
    if (has_name && has_list) {
      return refuse(__LINE__);
    }
    if (has_name) {
      return string(reinterpret_cast<zend_string**>(&t->ptr));
    }
    if (!has_list) {
      return t->ptr == nullptr;
    }
    zend_type_list* list;
    if (!follow(reinterpret_cast<zend_type_list**>(&t->ptr), ZEND_TYPE_LIST_SIZE(1), &list)) {
      return refuse(__LINE__);
    }
    if (list->num_types == 0 || list->num_types > size_ / sizeof(zend_type) ||
        !claim(list, ZEND_TYPE_LIST_SIZE(list->num_types))) {
      return refuse(__LINE__);
    }
    for (uint32_t i = 0; i < list->num_types; ++i) {
      if (!type(&list->types[i])) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  // --- op arrays ---------------------------------------------------------

  bool arg_info(zend_op_array* o) {
    const bool has_return = (o->fn_flags & ZEND_ACC_HAS_RETURN_TYPE) != 0;
    const uint64_t count = uint64_t{o->num_args} + ((o->fn_flags & ZEND_ACC_VARIADIC) ? 1 : 0) +
                           (has_return ? 1 : 0);
    const auto old = reinterpret_cast<uintptr_t>(o->arg_info);
    if (old == 0) {
      return count == 0;
    }
    if (count == 0 || count > size_ / sizeof(zend_arg_info)) {
      return refuse(__LINE__);
    }
    // The return type's record sits before the first argument's.
    const uintptr_t first_old = old - (has_return ? sizeof(zend_arg_info) : 0);
    const size_t bytes = sizeof(zend_arg_info) * static_cast<size_t>(count);
    auto* first = reinterpret_cast<zend_arg_info*>(at(first_old, bytes));
    if (first == nullptr || !claim(first, bytes)) {
      return refuse(__LINE__);
    }
    o->arg_info = first + (has_return ? 1 : 0);
    for (uint64_t i = 0; i < count; ++i) {
      if (!string(&first[i].name, true) || !type(&first[i].type) ||
          first[i].default_value != nullptr) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  // An operand's constant, variable or nothing, as its type says.
  bool operand(const zend_op_array* o, const zend_op* op, uint8_t type, znode_op operand,
               bool result) const {
    const uint8_t base = result ? static_cast<uint8_t>(type & ~(IS_SMART_BRANCH_JMPZ |
                                                                IS_SMART_BRANCH_JMPNZ))
                                : type;
    switch (base) {
      case IS_UNUSED:
        return true;
      case IS_CONST: {
        if (result) {
          return refuse(__LINE__);
        }
        const auto* literal = reinterpret_cast<const char*>(op) +
                              static_cast<int32_t>(operand.constant);
        const auto* first = reinterpret_cast<const char*>(o->literals);
        const ptrdiff_t offset = literal - first;
        return offset >= 0 && offset % static_cast<ptrdiff_t>(sizeof(zval)) == 0 &&
               offset / static_cast<ptrdiff_t>(sizeof(zval)) < o->last_literal;
      }
      case IS_TMP_VAR:
      case IS_VAR:
      case IS_CV: {
        const uint64_t slots = uint64_t{ZEND_CALL_FRAME_SLOT} +
                               static_cast<uint64_t>(o->last_var) + o->T;
        return operand.var % sizeof(zval) == 0 &&
               operand.var >= ZEND_CALL_FRAME_SLOT * sizeof(zval) &&
               operand.var < slots * sizeof(zval);
      }
      default:
        return refuse(__LINE__);
    }
  }

  bool jump(const zend_op_array* o, const zend_op* op, uint32_t offset) const {
    const auto bytes = static_cast<int32_t>(offset);
    if (bytes % static_cast<int32_t>(sizeof(zend_op)) != 0) {
      return refuse(__LINE__);
    }
    const int64_t target = (op - o->opcodes) + bytes / static_cast<int32_t>(sizeof(zend_op));
    return target >= 0 && target < o->last;
  }

  // A switch's table of jump offsets: a literal table, checked and relocated
  // already with the op array's literals (its data lies in the block).
  bool jump_table(const zend_op_array* o, const zend_op* op) const {
    if (op->op2_type != IS_CONST) {
      return refuse(__LINE__);
    }
    const zval* literal = RT_CONSTANT(op, op->op2);
    if (Z_TYPE_P(literal) != IS_ARRAY) {
      return refuse(__LINE__);
    }
    const HashTable* table = Z_ARR_P(literal);
    const bool packed = (HT_FLAGS(table) & HASH_FLAG_PACKED) != 0;
    const size_t stride = packed ? sizeof(zval) : sizeof(Bucket);
    const auto* data = reinterpret_cast<const char*>(table->arData);
    for (uint32_t i = 0; i < table->nNumUsed; ++i) {
      const auto* value = reinterpret_cast<const zval*>(data + stride * i);
      if (Z_TYPE_P(value) == IS_UNDEF) {
        continue;
      }
      if (Z_TYPE_P(value) != IS_LONG || !jump(o, op, static_cast<uint32_t>(Z_LVAL_P(value)))) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  // Everything the engine reads of one op that could lead outside its op
  // array or its frame.
  bool op(const zend_op_array* o, const zend_op* op) const {
    if (!vm_opcodes_[op->opcode]) {
      return refuse(__LINE__);
    }
    if (!operand(o, op, op->op1_type, op->op1, false) ||
        !operand(o, op, op->op2_type, op->op2, false) ||
        !operand(o, op, op->result_type, op->result, true)) {
      return refuse(__LINE__);
    }
    switch (op->opcode) {
      case ZEND_JMP:
      case ZEND_FAST_CALL:
        return jump(o, op, op->op1.jmp_offset);
      case ZEND_JMPZ:
      case ZEND_JMPNZ:
      case ZEND_JMPZ_EX:
      case ZEND_JMPNZ_EX:
      case ZEND_JMP_SET:
      case ZEND_COALESCE:
      case ZEND_FE_RESET_R:
      case ZEND_FE_RESET_RW:
      case ZEND_JMP_NULL:
      case ZEND_ASSERT_CHECK:
        return jump(o, op, op->op2.jmp_offset);
      case ZEND_CATCH:
        return (op->extended_value & ZEND_LAST_CATCH) || jump(o, op, op->op2.jmp_offset);
      case ZEND_FE_FETCH_R:
      case ZEND_FE_FETCH_RW:
        return jump(o, op, op->extended_value);
      case ZEND_SWITCH_LONG:
      case ZEND_SWITCH_STRING:
      case ZEND_MATCH:
        return jump(o, op, op->extended_value) && jump_table(o, op);
      case ZEND_DECLARE_FUNCTION:
      case ZEND_DECLARE_LAMBDA_FUNCTION:
        return op->op2.num < o->num_dynamic_func_defs;
      case ZEND_ASSIGN_DIM:
      case ZEND_ASSIGN_OBJ:
      case ZEND_ASSIGN_STATIC_PROP:
      case ZEND_ASSIGN_DIM_OP:
      case ZEND_ASSIGN_OBJ_OP:
      case ZEND_ASSIGN_STATIC_PROP_OP:
      case ZEND_ASSIGN_OBJ_REF:
      case ZEND_ASSIGN_STATIC_PROP_REF:
        // The engine (and the handler's choice) reads the value from the
        // next op.
        return op + 1 < o->opcodes + o->last && op[1].opcode == ZEND_OP_DATA;
      case ZEND_BIND_STATIC: {
        const uint32_t offset =
            op->extended_value & ~(ZEND_BIND_REF | ZEND_BIND_IMPLICIT | ZEND_BIND_EXPLICIT);
        const HashTable* statics = static_variables_;
        return statics != nullptr && !(HT_FLAGS(statics) & HASH_FLAG_PACKED) &&
               offset % sizeof(Bucket) == 0 && offset / sizeof(Bucket) < statics->nNumUsed;
      }
      default:
        return true;
    }
  }

  bool opcodes(zend_op_array* o) {
    if (o->last == 0 || o->last > size_ / sizeof(zend_op) || o->last_literal < 0 ||
        static_cast<size_t>(o->last_literal) > size_ / sizeof(zval)) {
      return refuse(__LINE__);
    }
    const size_t literals_at = ZEND_MM_ALIGNED_SIZE_EX(sizeof(zend_op) * o->last, 16);
    // Behind the literals, each op's handler choice.
    const size_t choices_at = literals_at + sizeof(zval) * static_cast<size_t>(o->last_literal);
    const size_t bytes = choices_at + o->last;
    const auto old_ops = reinterpret_cast<uintptr_t>(o->opcodes);
    // The literals lie behind the ops, in the same area.
    if (reinterpret_cast<uintptr_t>(o->literals) != old_ops + literals_at) {
      return refuse(__LINE__);
    }
    zend_op* ops;
    if (!follow(&o->opcodes, bytes, &ops) || !claim(ops, bytes)) {
      return refuse(__LINE__);
    }
    auto* literals = reinterpret_cast<zval*>(reinterpret_cast<char*>(ops) + literals_at);
    o->literals = literals;
    for (int i = 0; i < o->last_literal; ++i) {
      if (!value(&literals[i])) {
        return refuse(__LINE__);
      }
    }
    // Execution never runs off the end: the compiler ends every op array
    // with a return, or a function declared `never` with its check; the
    // engine's optimizer drops an end that cannot be reached (after a throw,
    // an exit or a jump back, say), and may leave behind the last such op
    // the frees of temporaries whose live ranges end there, which no path
    // reaches.
    uint32_t end = o->last;
    while (end > 1 && (ops[end - 1].opcode == ZEND_FREE || ops[end - 1].opcode == ZEND_FE_FREE)) {
      --end;
    }
    switch (ops[end - 1].opcode) {
      case ZEND_RETURN:
      case ZEND_RETURN_BY_REF:
      case ZEND_GENERATOR_RETURN:
      case ZEND_VERIFY_NEVER_TYPE:
      case ZEND_THROW:
      case ZEND_EXIT:
      case ZEND_JMP:
      case ZEND_FAST_RET:
      case ZEND_MATCH:
      case ZEND_MATCH_ERROR:
        break;
      default:
        return refuse(__LINE__);
    }
    const auto* choices = reinterpret_cast<const uint8_t*>(ops) + choices_at;
    for (uint32_t i = 0; i < o->last; ++i) {
      if (choices[i] >= handler_choice_count || !op(o, &ops[i])) {
        return refuse(__LINE__);
      }
    }
    // Only once every op passed: the engine's choice of a handler reads the
    // operand types of the op behind some ops, too.
    for (uint32_t i = 0; i < o->last; ++i) {
      set_handler_by_choice(&ops[i], choices[i]);
    }
    return true;
  }

  bool live_ranges(zend_op_array* o) {
    zend_live_range* ranges;
    if (!records(&o->live_range, o->last_live_range, &ranges)) {
      return false;
    }
    const uint64_t slots = uint64_t{ZEND_CALL_FRAME_SLOT} + static_cast<uint64_t>(o->last_var) + o->T;
    for (int i = 0; i < o->last_live_range; ++i) {
      const uint32_t var = ranges[i].var & ~ZEND_LIVE_MASK;
      if (ranges[i].start > ranges[i].end || ranges[i].end > o->last ||
          var < ZEND_CALL_FRAME_SLOT * sizeof(zval) || var >= slots * sizeof(zval)) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  bool try_catch(zend_op_array* o) {
    zend_try_catch_element* elements;
    if (!records(&o->try_catch_array, o->last_try_catch, &elements)) {
      return false;
    }
    for (int i = 0; i < o->last_try_catch; ++i) {
      const zend_try_catch_element& e = elements[i];
      if (e.try_op >= o->last || e.catch_op > o->last || e.finally_op > o->last ||
          e.finally_end > o->last) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  bool vars(zend_op_array* o) {
    zend_string** names;
    if (!records(&o->vars, o->last_var, &names)) {
      return false;
    }
    for (int i = 0; i < o->last_var; ++i) {
      if (!string(&names[i])) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  bool dynamic_func_defs(zend_op_array* o) {
    // Each definition is a whole op array in the block, too.
    if (o->num_dynamic_func_defs > size_ / sizeof(zend_op_array)) {
      return refuse(__LINE__);
    }
    zend_op_array** defs;
    if (!records(&o->dynamic_func_defs, o->num_dynamic_func_defs, &defs)) {
      return false;
    }
    for (uint32_t i = 0; i < o->num_dynamic_func_defs; ++i) {
      if (!op_array(&defs[i])) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  bool op_array(zend_op_array** field) {
    Nesting nesting(&depth_);
    zend_op_array* o;
    if (!nesting.ok() || !follow(field, sizeof(zend_op_array), &o) ||
        !claim(o, sizeof(zend_op_array))) {
      return refuse(__LINE__);
    }
    // What a request writes or owns is never stored.
    if (o->type != ZEND_USER_FUNCTION || !(o->fn_flags & ZEND_ACC_DONE_PASS_TWO) ||
        o->scope != nullptr || o->prototype != nullptr || o->refcount != nullptr ||
        ZEND_MAP_PTR(o->run_time_cache) != nullptr ||
        ZEND_MAP_PTR(o->static_variables_ptr) != nullptr ||
        o->required_num_args > o->num_args || o->T > size_ || o->cache_size < 0) {
      return refuse(__LINE__);
    }
    for (void* reserved : o->reserved) {
      if (reserved != nullptr) {
        return refuse(__LINE__);
      }
    }
    if (!string(&o->function_name, true) || !arg_info(o) || !string(&o->filename) ||
        !string(&o->doc_comment, true)) {
      return refuse(__LINE__);
    }
    if (o->attributes != nullptr && !array(&o->attributes, Element::attribute)) {
      return refuse(__LINE__);
    }
    bool has_statics = o->static_variables != nullptr;
    if (has_statics && !array(&o->static_variables, Element::value)) {
      return refuse(__LINE__);
    }
    // The ops' static-variable offsets are checked against the table.
    const HashTable* outer_statics = static_variables_;
    static_variables_ = nullptr;
    if (has_statics) {
      static_variables_ = o->static_variables;  // checked and relocated above
    }
    const bool ok = vars(o) && opcodes(o) && live_ranges(o) && try_catch(o) &&
                    dynamic_func_defs(o);
    static_variables_ = outer_statics;
    return ok;
  }

  // --- classes -------------------------------------------------------------

  // What the store gives a class record; everything else about it is checked
  // field by field below.
  static constexpr uint32_t refused_class_flags = ZEND_ACC_RESOLVED_PARENT |
                                                  ZEND_ACC_RESOLVED_INTERFACES | ZEND_ACC_IMMUTABLE |
                                                  ZEND_ACC_PRELOADED | ZEND_ACC_FILE_CACHED;

  enum class Member { method, property, constant };

  // A table of values of `count` (a class's default properties or statics).
  bool values(zval** field, int count) {
    zval* table;
    if (!records(field, count, &table)) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      if (!value(&table[i], true)) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  // One of a class's embedded tables: its data in the block, or none.
  bool member_table(zend_class_entry* ce, HashTable* table, Member member) {
    if (GC_TYPE_INFO(table) != GC_ARRAY || GC_REFCOUNT(table) != 1 ||
        table->pDestructor != nullptr || HT_ITERATORS_COUNT(table) != 0) {
      return refuse(__LINE__);
    }
    if (table->arData == nullptr) {
      return HT_FLAGS(table) == HASH_FLAG_UNINITIALIZED && table->nNumUsed == 0 &&
                     table->nNumOfElements == 0 && table->nTableMask == HT_MIN_MASK
                 ? true
                 : refuse(__LINE__);
    }
    if ((HT_FLAGS(table) & ~HASH_FLAG_MASK) != 0 ||
        (HT_FLAGS(table) & (HASH_FLAG_PACKED | HASH_FLAG_UNINITIALIZED)) != 0 ||
        !(HT_FLAGS(table) & HASH_FLAG_STATIC_KEYS) || !hash_shape(table)) {
      return refuse(__LINE__);
    }
    const size_t hash_size = HT_HASH_SIZE(table->nTableMask);
    const size_t data_size = sizeof(Bucket) * table->nNumUsed;
    const auto old_data = reinterpret_cast<uintptr_t>(table->arData);
    char* area = at(old_data - hash_size, hash_size + data_size);
    if (area == nullptr || !claim(area, hash_size + data_size)) {
      return refuse(__LINE__);
    }
    table->arData = reinterpret_cast<Bucket*>(area + hash_size);
    return buckets(table, area, true, true, [&](Bucket* bucket) {
      if (Z_TYPE_INFO(bucket->val) != IS_PTR) {
        return false;
      }
      switch (member) {
        case Member::method: {
          const auto old = reinterpret_cast<uintptr_t>(Z_PTR(bucket->val));
          auto** slot = reinterpret_cast<zend_op_array**>(&Z_PTR(bucket->val));
          if (!op_array(slot)) {
            return false;
          }
          methods_.push_back({old, *slot});
          return true;
        }
        case Member::property:
          return property(ce, reinterpret_cast<zend_property_info**>(&Z_PTR(bucket->val)));
        case Member::constant:
          return constant(reinterpret_cast<zend_class_constant**>(&Z_PTR(bucket->val)));
      }
      return false;
    });
  }

  // An instance property's offset names one of the class's own property
  // slots, a static one one of its own static members.
  bool property(const zend_class_entry* ce, zend_property_info** field) {
    zend_property_info* p;
    if (!follow(field, sizeof(zend_property_info), &p) || !claim(p, sizeof(zend_property_info))) {
      return refuse(__LINE__);
    }
    if (p->ce != nullptr || !string(&p->name) || !string(&p->doc_comment, true) ||
        !type(&p->type)) {
      return refuse(__LINE__);
    }
    if (p->attributes != nullptr && !array(&p->attributes, Element::attribute)) {
      return refuse(__LINE__);
    }
    if (p->flags & ZEND_ACC_STATIC) {
      return p->offset < static_cast<uint32_t>(ce->default_static_members_count)
                 ? true
                 : refuse(__LINE__);
    }
    const uint32_t first = OBJ_PROP_TO_OFFSET(0);
    if (p->offset < first || (p->offset - first) % sizeof(zval) != 0 ||
        (p->offset - first) / sizeof(zval) >= static_cast<uint32_t>(ce->default_properties_count)) {
      return refuse(__LINE__);
    }
    return true;
  }

  bool constant(zend_class_constant** field) {
    zend_class_constant* c;
    if (!follow(field, sizeof(zend_class_constant), &c) ||
        !claim(c, sizeof(zend_class_constant))) {
      return refuse(__LINE__);
    }
    if (c->ce != nullptr || !value(&c->value) || !string(&c->doc_comment, true)) {
      return refuse(__LINE__);
    }
    return c->attributes == nullptr || array(&c->attributes, Element::attribute)
               ? true
               : refuse(__LINE__);
  }

  bool class_names(zend_class_name** field, uint32_t count) {
    zend_class_name* names;
    if (!records(field, count, &names)) {
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (!string(&names[i].name) || !string(&names[i].lc_name)) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  // A null-terminated list of pointers inside the block; *count its length.
  template <typename T>
  bool pointer_list(T*** field, T*** list, size_t* count) {
    bool present;
    if (!follow(field, sizeof(T*), list, &present)) {
      return refuse(__LINE__);
    }
    *count = 0;
    if (!present) {
      return true;
    }
    const size_t room = (size_ - static_cast<size_t>(reinterpret_cast<char*>(*list) - base_)) /
                        sizeof(T*);
    while (*count < room && (*list)[*count] != nullptr) {
      ++*count;
    }
    if (*count == room || *count == 0 || !claim(*list, sizeof(T*) * (*count + 1))) {
      return refuse(__LINE__);
    }
    return true;
  }

  bool method_reference(zend_trait_method_reference* reference, bool class_required) {
    return string(&reference->method_name) && string(&reference->class_name, !class_required);
  }

  bool trait_aliases(zend_trait_alias*** field) {
    zend_trait_alias** list;
    size_t count;
    if (!pointer_list(field, &list, &count)) {
      return refuse(__LINE__);
    }
    for (size_t i = 0; i < count; ++i) {
      zend_trait_alias* alias;
      if (!follow(&list[i], sizeof(zend_trait_alias), &alias) ||
          !claim(alias, sizeof(zend_trait_alias)) ||
          !method_reference(&alias->trait_method, false) || !string(&alias->alias, true)) {
        return refuse(__LINE__);
      }
    }
    return true;
  }

  bool trait_precedences(zend_trait_precedence*** field) {
    zend_trait_precedence** list;
    size_t count;
    if (!pointer_list(field, &list, &count)) {
      return refuse(__LINE__);
    }
    for (size_t i = 0; i < count; ++i) {
      zend_trait_precedence* precedence;
      if (!follow(&list[i], sizeof(zend_trait_precedence), &precedence)) {
        return refuse(__LINE__);
      }
      const uint32_t excludes = precedence->num_excludes;
      if (excludes == 0 || excludes > size_ / sizeof(zend_string*)) {
        return refuse(__LINE__);
      }
      const size_t bytes = sizeof(zend_trait_precedence) + sizeof(zend_string*) * (excludes - 1);
      if (!claim(precedence, bytes) || !method_reference(&precedence->trait_method, true)) {
        return refuse(__LINE__);
      }
      for (uint32_t j = 0; j < excludes; ++j) {
        if (!string(&precedence->exclude_class_names[j])) {
          return refuse(__LINE__);
        }
      }
    }
    return true;
  }

  // A magic-method pointer names one of the class's own methods, walked
  // before; it is not a record of its own.
  bool magic(zend_function** field) {
    const auto old = reinterpret_cast<uintptr_t>(*field);
    if (old == 0) {
      return true;
    }
    for (const WalkedMethod& method : methods_) {
      if (method.old == old) {
        *field = reinterpret_cast<zend_function*>(method.place);
        return true;
      }
    }
    return refuse(__LINE__);
  }

  bool class_entry(zend_class_entry** field) {
    Nesting nesting(&depth_);
    zend_class_entry* ce;
    if (!nesting.ok() || !follow(field, sizeof(zend_class_entry), &ce) ||
        !claim(ce, sizeof(zend_class_entry))) {
      return refuse(__LINE__);
    }
    const bool linked = (ce->ce_flags & ZEND_ACC_LINKED) != 0;
    // What a request writes, or what only linking sets, is never stored.
    if (ce->type != ZEND_USER_CLASS || !(ce->ce_flags & ZEND_ACC_CACHED) ||
        (ce->ce_flags & refused_class_flags) || ce->refcount != 1 ||
        ZEND_MAP_PTR(ce->static_members_table) != nullptr ||
        ZEND_MAP_PTR(ce->mutable_data) != nullptr || ce->inheritance_cache != nullptr ||
        ce->properties_info_table != nullptr || ce->create_object != nullptr ||
        ce->get_iterator != nullptr || ce->get_static_method != nullptr ||
        ce->serialize != nullptr || ce->unserialize != nullptr ||
        ce->iterator_funcs_ptr != nullptr || ce->arrayaccess_funcs_ptr != nullptr ||
        ce->backed_enum_table != nullptr ||
        (linked && (ce->parent != nullptr || ce->num_interfaces != 0 || ce->num_traits != 0))) {
      return refuse(__LINE__);
    }
    // An enum's cases are objects with the name (and the value) in their
    // first property slots.
    if ((ce->ce_flags & ZEND_ACC_ENUM) &&
        ce->default_properties_count < (ce->enum_backing_type != IS_UNDEF ? 2 : 1)) {
      return refuse(__LINE__);
    }
    if (!string(&ce->name) || (!linked && !string(&ce->parent_name, true)) ||
        !string(&ce->info.user.filename) || !string(&ce->info.user.doc_comment, true) ||
        !values(&ce->default_properties_table, ce->default_properties_count) ||
        !values(&ce->default_static_members_table, ce->default_static_members_count)) {
      return refuse(__LINE__);
    }
    methods_.clear();
    if (!member_table(ce, &ce->function_table, Member::method) ||
        !member_table(ce, &ce->properties_info, Member::property) ||
        !member_table(ce, &ce->constants_table, Member::constant)) {
      return refuse(__LINE__);
    }
    for (zend_function** slot :
         {&ce->constructor, &ce->destructor, &ce->clone, &ce->__get, &ce->__set, &ce->__unset,
          &ce->__isset, &ce->__call, &ce->__callstatic, &ce->__tostring, &ce->__debugInfo,
          &ce->__serialize, &ce->__unserialize}) {
      if (!magic(slot)) {
        return refuse(__LINE__);
      }
    }
    if (!class_names(&ce->interface_names, ce->num_interfaces) ||
        !class_names(&ce->trait_names, ce->num_traits) || !trait_aliases(&ce->trait_aliases) ||
        !trait_precedences(&ce->trait_precedences)) {
      return refuse(__LINE__);
    }
    return ce->attributes == nullptr || array(&ce->attributes, Element::attribute)
               ? true
               : refuse(__LINE__);
  }

  struct WalkedMethod {
    uintptr_t old;         // the method's address when the block was written
    zend_op_array* place;  // where it lies now
  };
  // Of the class being walked: the thread's list, kept from walk to walk so
  // that its room is allocated once (walks do not nest).
  std::vector<WalkedMethod>& methods_ = walked_methods();

  static std::vector<WalkedMethod>& walked_methods() {
    thread_local std::vector<WalkedMethod> methods;
    return methods;
  }

  // --- declarations --------------------------------------------------------

  enum class Declared { function, class_entry };

  // A chain of records of T linked through `next`, from `*first`: each
  // record is followed from the field before it, claimed once (which also
  // ends a chain that loops) and handed to `visit`.
  template <typename T, typename Visit>
  bool chain(T** first, Visit visit) {
    T** field = first;
    while (true) {
      T* record;
      bool present = true;
      if (!follow(field, sizeof(T), &record, &present)) {
        return refuse(__LINE__);
      }
      if (!present) {
        return true;
      }
      if (!claim(record, sizeof(T)) || !visit(record)) {
        return refuse(__LINE__);
      }
      field = &record->next;
    }
  }

  bool declarations(DeclEntry** first, Declared kind) {
    return chain(first, [&](DeclEntry* decl) {
      if (!string(&decl->name) || decl->stored == nullptr) {
        return false;
      }
      return kind == Declared::function
                 ? op_array(reinterpret_cast<zend_op_array**>(&decl->stored))
                 : class_entry(reinterpret_cast<zend_class_entry**>(&decl->stored));
    });
  }

  // The compile's messages: a list of records with block strings and a
  // level that is no fatal error (a hit emits each one again).
  bool warnings(StoredWarning** first) {
    return chain(first, [&](StoredWarning* warning) {
      return string(&warning->filename, true) && string(&warning->message) &&
             warning->type != 0 && (warning->type & ~E_ALL) == 0 &&
             (warning->type & E_FATAL_ERRORS) == 0;
    });
  }

  char* base_;
  size_t size_;
  uintptr_t old_base_;
  const OpcodeTable& vm_opcodes_;
  BlockUnits units_;  // what each 8-byte unit holds
  int depth_ = 0;
  const HashTable* static_variables_ = nullptr;  // of the op array being walked
  std::vector<zend_string*>* class_names_;       // receives the class names, or null
  mutable int refused_at_ = 0;
};

}  // namespace

bool fixup_block(CacheEntry* entry, size_t size) { return fixup_block(entry, size, nullptr); }

bool fixup_block(CacheEntry* entry, size_t size, int* refused_at,
                 std::vector<zend_string*>* class_names) {
  if (size < cache_entry_size(0) || size % 8 != 0) {
    return false;
  }
  const size_t names_before = class_names != nullptr ? class_names->size() : 0;
  BlockWalker walker(entry, size, class_names);
  if (!walker.block()) {
    if (refused_at != nullptr) {
      *refused_at = walker.refused_at();
    }
    if (class_names != nullptr) {
      class_names->resize(names_before);  // strings of a block that is not used
    }
    return false;
  }
  entry->next = nullptr;
  return true;
}

}  // namespace lf
