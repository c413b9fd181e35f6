#include "optimizer/block_rules.h"

namespace lf::opt {
namespace {

// A literal whose text does not depend on a setting: a string, an integer,
// a boolean or null (a float's text depends on `precision`).
bool echo_literal(const zend_op_array* op_array, const zend_op& op) {
  if (op.opcode != ZEND_ECHO || op.op1_type != IS_CONST) {
    return false;
  }
  switch (Z_TYPE(op_array->literals[op.op1.constant])) {
    case IS_STRING:
    case IS_LONG:
    case IS_TRUE:
    case IS_FALSE:
    case IS_NULL:
      return true;
    default:
      return false;
  }
}

void make_nop(zend_op* op) {
  op->opcode = ZEND_NOP;
  op->op1_type = op->op2_type = op->result_type = IS_UNUSED;
  op->op1.num = op->op2.num = op->result.num = 0;
  op->extended_value = 0;
}

}  // namespace

void rewrite_blocks(zend_op_array* op_array, const std::vector<uint32_t>& block_of_op,
                    RewriteCounts* counts) {
  zend_op* const ops = op_array->opcodes;
  const uint32_t last = op_array->last;
  uint32_t previous = UINT32_MAX;  // the last op of this block that is no NOP
  for (uint32_t i = 0; i < last; ++i) {
    zend_op* op = &ops[i];
    if (previous != UINT32_MAX && block_of_op[previous] != block_of_op[i]) {
      previous = UINT32_MAX;
    }
    zend_op* prev = previous == UINT32_MAX ? nullptr : &ops[previous];
    if (op->opcode == ZEND_NOP) {
      continue;
    }
    if (prev != nullptr && echo_literal(op_array, *op) && echo_literal(op_array, *prev)) {
      // The text of both, as one new interned literal of the first echo
      // (each echo has its own literal).
      zval* first = &op_array->literals[prev->op1.constant];
      zend_string* a = zval_get_string(first);
      zend_string* b = zval_get_string(&op_array->literals[op->op1.constant]);
      zend_string* joined =
          zend_string_concat2(ZSTR_VAL(a), ZSTR_LEN(a), ZSTR_VAL(b), ZSTR_LEN(b));
      zend_string_release(a);
      zend_string_release(b);
      zval_ptr_dtor_nogc(first);
      ZVAL_INTERNED_STR(first, zend_new_interned_string(joined));
      make_nop(op);
      ++counts->by_rule[static_cast<uint8_t>(Rewrite::echo_merged)];
      continue;
    }
    if (prev != nullptr && prev->opcode == ZEND_END_SILENCE &&
        op->opcode == ZEND_BEGIN_SILENCE) {
      // The second silence ends where its END_SILENCE is, restoring what the
      // first one saved; nothing runs between the two.
      for (uint32_t k = i + 1; k < last && block_of_op[k] == block_of_op[i]; ++k) {
        if (ops[k].opcode == ZEND_END_SILENCE && ops[k].op1.var == op->result.var) {
          ops[k].op1.var = prev->op1.var;
          make_nop(prev);
          make_nop(op);
          ++counts->by_rule[static_cast<uint8_t>(Rewrite::silence_merged)];
          break;
        }
      }
      if (op->opcode == ZEND_NOP) {
        // The previous op is gone too: look back no further in this block.
        previous = UINT32_MAX;
        continue;
      }
    }
    previous = i;
  }
}

}  // namespace lf::opt
