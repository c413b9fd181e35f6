#include "optimizer/block_rules.h"

#include "optimizer/known_calls.h"

extern "C" {
#include "zend_operators.h"
#include "zend_vm_opcodes.h"
}

namespace lf::opt {
namespace {

constexpr uint8_t smart_branch_bits = IS_SMART_BRANCH_JMPZ | IS_SMART_BRANCH_JMPNZ;

// How far back the rules look for the op that wrote a temporary when they
// move a result onto it: every op in between is checked, so a result far
// from its one use is left alone rather than checked at every op.
constexpr uint32_t max_reach = 256;

// A literal whose text does not depend on a setting: a string, an integer,
// a boolean or null (a float's text depends on `precision`).
bool settled_text(const zval* value) {
  switch (Z_TYPE_P(value)) {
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

bool scalar(const zval* value) { return Z_TYPE_P(value) <= IS_STRING; }

void make_nop(zend_op* op) {
  op->opcode = ZEND_NOP;
  op->op1_type = op->op2_type = op->result_type = IS_UNUSED;
  op->op1.num = op->op2.num = op->result.num = 0;
  op->extended_value = 0;
}

bool is_temporary(uint8_t op_type) { return (op_type & (IS_TMP_VAR | IS_VAR)) != 0; }

// Ops that only add to a value another op defined: their result is read and
// written.
bool is_fake_definition(uint8_t opcode) {
  return opcode == ZEND_ROPE_ADD || opcode == ZEND_ADD_ARRAY_ELEMENT ||
         opcode == ZEND_ADD_ARRAY_UNPACK;
}

bool binary_foldable(uint8_t opcode) {
  switch (opcode) {
    case ZEND_ADD:
    case ZEND_SUB:
    case ZEND_MUL:
    case ZEND_DIV:
    case ZEND_MOD:
    case ZEND_POW:
    case ZEND_SL:
    case ZEND_SR:
    case ZEND_CONCAT:
    case ZEND_FAST_CONCAT:
    case ZEND_BW_OR:
    case ZEND_BW_AND:
    case ZEND_BW_XOR:
    case ZEND_BOOL_XOR:
    case ZEND_IS_IDENTICAL:
    case ZEND_IS_NOT_IDENTICAL:
    case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL:
    case ZEND_IS_SMALLER:
    case ZEND_IS_SMALLER_OR_EQUAL:
    case ZEND_SPACESHIP:
      return true;
    default:
      return false;
  }
}

bool is_comparison(uint8_t opcode) {
  switch (opcode) {
    case ZEND_IS_IDENTICAL:
    case ZEND_IS_NOT_IDENTICAL:
    case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL:
    case ZEND_IS_SMALLER:
    case ZEND_IS_SMALLER_OR_EQUAL:
      return true;
    default:
      return false;
  }
}

// The ops a literal may be handed to in place of a temporary: their
// handlers take a literal in that operand (the VM's operand flags say so)
// and need nothing else with it, such as a cache slot or a second literal
// the compiler adds only for an operand that was a literal when compiled.
bool takes_literal(const zend_op& op, int operand) {
  switch (op.opcode) {
    case ZEND_BW_NOT:
    case ZEND_BOOL_NOT:
    case ZEND_BOOL:
    case ZEND_CAST:
    case ZEND_ECHO:
    case ZEND_QM_ASSIGN:
    case ZEND_JMPZ:
    case ZEND_JMPNZ:
    case ZEND_SEND_VAL:
    case ZEND_RETURN:
      if (operand != 1) {
        return false;
      }
      break;
    case ZEND_ASSIGN:
      if (operand != 2) {
        return false;
      }
      break;
    default:
      if (!binary_foldable(op.opcode)) {
        return false;
      }
  }
  const uint32_t flags = zend_get_opcode_flags(op.opcode);
  const uint32_t operand_flags =
      operand == 1 ? ZEND_VM_OP1_FLAGS(flags) : ZEND_VM_OP2_FLAGS(flags);
  return (operand_flags & ZEND_VM_OP_CONST) != 0;
}

// Whether an operator of two literals gives at run time what it gives now:
// no warning, error or exception (the engine's own test), and nothing that
// turns a float into text, which depends on `precision` (a concatenation, or
// a comparison of a float with a string that is not numeric).
bool binary_settled(uint8_t opcode, zval* a, zval* b) {
  if (!scalar(a) || !scalar(b) || zend_binary_op_produces_error(opcode, a, b)) {
    return false;
  }
  const bool a_float = Z_TYPE_P(a) == IS_DOUBLE;
  const bool b_float = Z_TYPE_P(b) == IS_DOUBLE;
  if (opcode == ZEND_CONCAT || opcode == ZEND_FAST_CONCAT) {
    return !a_float && !b_float;
  }
  return !((a_float && Z_TYPE_P(b) == IS_STRING) ||
           (b_float && Z_TYPE_P(a) == IS_STRING));
}

class BlockRules {
 public:
  BlockRules(zend_op_array* op_array, const std::vector<uint32_t>& block_of_op,
             RewriteCounts* counts)
      : o_(op_array),
        ops_(op_array->opcodes),
        last_(op_array->last),
        block_of_op_(block_of_op),
        counts_(counts),
        readers_(op_array->T, 0),
        writers_(op_array->T, 0),
        writer_(op_array->T, UINT32_MAX) {
    for (uint32_t i = 0; i < last_; ++i) {
      const zend_op& op = ops_[i];
      if (is_temporary(op.op1_type)) {
        ++readers_[op.op1.var];
      }
      if (is_temporary(op.op2_type)) {
        ++readers_[op.op2.var];
      }
      if (is_temporary(op.result_type)) {
        ++writers_[op.result.var];
        writer_[op.result.var] = i;
        if (is_fake_definition(op.opcode)) {
          ++readers_[op.result.var];
        }
      }
    }
  }

  void run() {
    uint32_t previous = UINT32_MAX;  // the last op of this block that is no NOP
    for (uint32_t i = 0; i < last_; ++i) {
      if (previous != UINT32_MAX && block_of_op_[previous] != block_of_op_[i]) {
        previous = UINT32_MAX;
      }
      if (ops_[i].opcode == ZEND_NOP) {
        continue;
      }
      forward_literal(i, 1);
      forward_literal(i, 2);
      fold_known_call(i);
      compare_with_zero(i);
      drop_test_of_test(i);
      fold(i);
      move_result_back(i);
      if (previous != UINT32_MAX) {
        merge_with_previous(i, previous);
        if (ops_[previous].opcode == ZEND_NOP) {
          // It went with this op: look back no further in this block.
          previous = UINT32_MAX;
        }
      }
      if (ops_[i].opcode != ZEND_NOP) {
        previous = i;
      }
    }
  }

 private:
  void count(Rewrite rule) { ++counts_->by_rule[static_cast<uint8_t>(rule)]; }

  zval* literal(const znode_op& operand) { return &o_->literals[operand.constant]; }

  // Gives an operand's literal a new value, interned when it is a string (the
  // literal is the operand's own: the compiler adds one per use).
  void set_literal(const znode_op& operand, zval* value) {
    zval* slot = literal(operand);
    zval_ptr_dtor_nogc(slot);
    if (Z_TYPE_P(value) == IS_STRING) {
      ZVAL_INTERNED_STR(slot, zend_new_interned_string(Z_STR_P(value)));
    } else {
      ZVAL_COPY_VALUE(slot, value);
    }
  }

  // The op that wrote the temporary an operand of op `at` reads, when it is
  // the temporary's one writer, earlier in the same block, and op `at` is
  // its one reader: then the value goes nowhere else.
  uint32_t sole_writer(uint32_t at, uint8_t op_type, const znode_op& operand,
                       uint8_t wanted_type = IS_TMP_VAR) const {
    if (op_type != wanted_type) {
      return UINT32_MAX;
    }
    const uint32_t slot = operand.var;
    const uint32_t w = writer_[slot];
    if (readers_[slot] != 1 || writers_[slot] != 1 || w >= at ||
        block_of_op_[w] != block_of_op_[at] || ops_[w].opcode == ZEND_NOP ||
        (ops_[w].result_type & (IS_TMP_VAR | IS_VAR)) != wanted_type ||
        ops_[w].result.var != slot) {
      return UINT32_MAX;
    }
    return w;
  }

  // Whether nothing but NOPs lies between ops `from` and `to`.
  bool adjacent(uint32_t from, uint32_t to) const {
    for (uint32_t k = from + 1; k < to; ++k) {
      if (ops_[k].opcode != ZEND_NOP) {
        return false;
      }
    }
    return true;
  }

  // Whether no op between `from` and `to` touches temporary `slot`, looking
  // at most max_reach ops.
  bool untouched_between(uint32_t from, uint32_t to, uint32_t slot) const {
    if (to - from > max_reach) {
      return false;
    }
    for (uint32_t k = from + 1; k < to; ++k) {
      const zend_op& op = ops_[k];
      if ((is_temporary(op.op1_type) && op.op1.var == slot) ||
          (is_temporary(op.op2_type) && op.op2.var == slot) ||
          (is_temporary(op.result_type) && op.result.var == slot)) {
        return false;
      }
    }
    return true;
  }

  // A temporary set from a literal just before its one use: the use takes
  // the literal. Both operands become literals only where the VM has a
  // handler for two, or where the op then folds.
  void forward_literal(uint32_t i, int operand) {
    zend_op* op = &ops_[i];
    const uint8_t type = operand == 1 ? op->op1_type : op->op2_type;
    znode_op* target = operand == 1 ? &op->op1 : &op->op2;
    const uint32_t w = sole_writer(i, type, *target);
    if (w == UINT32_MAX || ops_[w].opcode != ZEND_QM_ASSIGN ||
        ops_[w].op1_type != IS_CONST || !takes_literal(*op, operand)) {
      return;
    }
    const uint8_t other = operand == 1 ? op->op2_type : op->op1_type;
    if (other == IS_CONST &&
        (zend_get_opcode_flags(op->opcode) & ZEND_VM_NO_CONST_CONST) != 0) {
      zval* value = literal(ops_[w].op1);
      zval* other_value = literal(operand == 1 ? op->op2 : op->op1);
      if (!binary_settled(op->opcode, operand == 1 ? value : other_value,
                          operand == 1 ? other_value : value)) {
        return;
      }
    }
    if (operand == 1) {
      op->op1_type = IS_CONST;
      op->op1.constant = ops_[w].op1.constant;
    } else {
      op->op2_type = IS_CONST;
      op->op2.constant = ops_[w].op1.constant;
    }
    make_nop(&ops_[w]);
    count(Rewrite::literal_forwarded);
  }

  // The op becomes a copy of its result, computed now.
  void become_literal(zend_op* op, zval* value) {
    set_literal(op->op1, value);
    op->opcode = ZEND_QM_ASSIGN;
    op->op1_type = IS_CONST;
    op->op2_type = IS_UNUSED;
    op->op2.num = 0;
    op->extended_value = 0;
    op->result_type &= static_cast<uint8_t>(~smart_branch_bits);
  }

  // Operators and casts of literals, computed now where the result is what
  // the op gives at run time.
  void fold(uint32_t i) {
    zend_op* op = &ops_[i];
    if (op->op1_type != IS_CONST || !(op->result_type & IS_TMP_VAR)) {
      return;
    }
    zval* a = literal(op->op1);
    zval result;
    ZVAL_UNDEF(&result);
    if (op->op2_type == IS_CONST && binary_foldable(op->opcode)) {
      zval* b = literal(op->op2);
      binary_op_type fn = get_binary_op(op->opcode);
      if (fn == nullptr || !binary_settled(op->opcode, a, b) ||
          fn(&result, a, b) == FAILURE || EG(exception) != nullptr || !scalar(&result)) {
        zval_ptr_dtor_nogc(&result);
        return;
      }
      become_literal(op, &result);
      count(Rewrite::folded);
      return;
    }
    if (!scalar(a)) {
      return;
    }
    switch (op->opcode) {
      case ZEND_BW_NOT:
      case ZEND_BOOL_NOT: {
        unary_op_type fn = get_unary_op(op->opcode);
        if (fn == nullptr || zend_unary_op_produces_error(op->opcode, a) ||
            fn(&result, a) == FAILURE || EG(exception) != nullptr || !scalar(&result)) {
          zval_ptr_dtor_nogc(&result);
          return;
        }
        become_literal(op, &result);
        count(Rewrite::folded);
        return;
      }
      case ZEND_BOOL:
        ZVAL_BOOL(&result, zend_is_true(a));
        break;
      case ZEND_CAST:
        // The cast codes of the engine; a cast to array or object makes no
        // scalar. A float's text depends on `precision`.
        switch (op->extended_value) {
          case IS_LONG:
            ZVAL_LONG(&result, zval_get_long(a));
            break;
          case IS_DOUBLE:
            ZVAL_DOUBLE(&result, zval_get_double(a));
            break;
          case IS_STRING:
            if (Z_TYPE_P(a) == IS_DOUBLE) {
              return;
            }
            ZVAL_STR(&result, zval_get_string(a));
            break;
          default:
            return;
        }
        break;
      default:
        return;
    }
    become_literal(op, &result);
    count(Rewrite::cast_folded);
  }

  static bool is_test(uint8_t opcode) {
    return opcode == ZEND_BOOL || opcode == ZEND_BOOL_NOT || opcode == ZEND_JMPZ ||
           opcode == ZEND_JMPNZ || opcode == ZEND_JMPZ_EX || opcode == ZEND_JMPNZ_EX;
  }

  // The op before `at` in its block that is no NOP, if any.
  uint32_t op_before(uint32_t at) const {
    for (uint32_t k = at; k > 0 && block_of_op_[k - 1] == block_of_op_[at];) {
      --k;
      if (ops_[k].opcode != ZEND_NOP) {
        return k;
      }
    }
    return UINT32_MAX;
  }

  // A test of what function_exists, is_callable or extension_loaded gives
  // for one literal name, when the answer is true wherever the script runs:
  // the call with its argument goes, and the test tests true. Only a call
  // the compiler bound to the engine's function (INIT_FCALL), never one by
  // a name a namespace may define.
  void fold_known_call(uint32_t i) {
    zend_op* op = &ops_[i];
    if (!is_test(op->opcode)) {
      return;
    }
    const uint32_t call = sole_writer(i, op->op1_type, op->op1, IS_VAR);
    if (call == UINT32_MAX || ops_[call].opcode != ZEND_DO_ICALL) {
      return;
    }
    const uint32_t send = op_before(call);
    if (send == UINT32_MAX || ops_[send].opcode != ZEND_SEND_VAL ||
        ops_[send].op1_type != IS_CONST || ops_[send].op2.num != 1 ||
        Z_TYPE_P(literal(ops_[send].op1)) != IS_STRING) {
      return;
    }
    const uint32_t init = op_before(send);
    if (init == UINT32_MAX || ops_[init].opcode != ZEND_INIT_FCALL ||
        ops_[init].extended_value != 1 || ops_[init].op2_type != IS_CONST ||
        Z_TYPE_P(literal(ops_[init].op2)) != IS_STRING) {
      return;
    }
    if (!known_true_call(Z_STR_P(literal(ops_[init].op2)),
                         Z_STR_P(literal(ops_[send].op1)))) {
      return;
    }
    // The argument's literal is the test's now.
    zval yes;
    ZVAL_TRUE(&yes);
    set_literal(ops_[send].op1, &yes);
    op->op1_type = IS_CONST;
    op->op1.constant = ops_[send].op1.constant;
    make_nop(&ops_[init]);
    make_nop(&ops_[send]);
    make_nop(&ops_[call]);
    count(Rewrite::call_folded);
  }

  // A value that is always a number or a boolean, compared with integer
  // zero: the comparison is its negation (!= zero: its conversion).
  void compare_with_zero(uint32_t i) {
    zend_op* op = &ops_[i];
    if (op->opcode != ZEND_IS_EQUAL && op->opcode != ZEND_IS_NOT_EQUAL) {
      return;
    }
    auto zero = [&](uint8_t type, const znode_op& operand) {
      return type == IS_CONST && Z_TYPE_P(literal(operand)) == IS_LONG &&
             Z_LVAL_P(literal(operand)) == 0;
    };
    auto number = [&](uint8_t type, const znode_op& operand) {
      uint32_t w = sole_writer(i, type, operand, IS_TMP_VAR);
      if (w == UINT32_MAX) {
        w = sole_writer(i, type, operand, IS_VAR);
      }
      return w != UINT32_MAX && yields_number(ops_[w]);
    };
    if (zero(op->op2_type, op->op2) && number(op->op1_type, op->op1)) {
      // op1 stays the value
    } else if (zero(op->op1_type, op->op1) && number(op->op2_type, op->op2)) {
      op->op1_type = op->op2_type;
      op->op1 = op->op2;
    } else {
      return;
    }
    op->opcode = op->opcode == ZEND_IS_EQUAL ? ZEND_BOOL_NOT : ZEND_BOOL;
    op->op2_type = IS_UNUSED;
    op->op2.num = 0;
    op->extended_value = 0;
    op->result_type &= static_cast<uint8_t>(~smart_branch_bits);
    count(Rewrite::zero_compared);
  }

  // A test of a boolean another test just made: BOOL, BOOL_NOT and the
  // conditional jumps read what the BOOL before them read; after a BOOL_NOT
  // the opposite test does. A variable it read must not have changed in
  // between, so then only NOPs may lie between the two.
  void drop_test_of_test(uint32_t i) {
    zend_op* op = &ops_[i];
    if (!is_test(op->opcode)) {
      return;
    }
    const uint32_t w = sole_writer(i, op->op1_type, op->op1);
    if (w == UINT32_MAX) {
      return;
    }
    zend_op* writer = &ops_[w];
    const bool negates = writer->opcode == ZEND_BOOL_NOT;
    if (writer->opcode != ZEND_BOOL && !negates) {
      return;
    }
    if (negates && (op->opcode == ZEND_JMPZ_EX || op->opcode == ZEND_JMPNZ_EX)) {
      return;  // their result would be the negation
    }
    if (writer->op1_type == IS_CV && !adjacent(w, i)) {
      return;
    }
    if (negates) {
      switch (op->opcode) {
        case ZEND_BOOL:
          op->opcode = ZEND_BOOL_NOT;
          break;
        case ZEND_BOOL_NOT:
          op->opcode = ZEND_BOOL;
          break;
        case ZEND_JMPZ:
          op->opcode = ZEND_JMPNZ;
          break;
        default:
          op->opcode = ZEND_JMPZ;
          break;
      }
    }
    // The value the writer read has this op as its reader now.
    op->op1_type = writer->op1_type;
    op->op1 = writer->op1;
    make_nop(writer);
    count(negates ? Rewrite::negation_dropped : Rewrite::bool_dropped);
  }

  // A BOOL of a comparison, or a QM_ASSIGN of a temporary, in the same block
  // as the op that made the value: that op writes the result itself.
  void move_result_back(uint32_t i) {
    zend_op* op = &ops_[i];
    if (op->opcode != ZEND_BOOL && op->opcode != ZEND_QM_ASSIGN) {
      return;
    }
    if (op->result_type != IS_TMP_VAR) {
      return;
    }
    const uint32_t w = sole_writer(i, op->op1_type, op->op1);
    if (w == UINT32_MAX) {
      return;
    }
    zend_op* writer = &ops_[w];
    if (op->opcode == ZEND_BOOL ? !is_comparison(writer->opcode)
                                : !result_movable(writer->opcode)) {
      return;
    }
    if (!untouched_between(w, i, op->result.var)) {
      return;
    }
    writer->result_type = op->result_type;
    writer->result = op->result;
    --readers_[op->op1.var];
    --writers_[op->op1.var];
    writer_[op->result.var] = w;
    make_nop(op);
    count(Rewrite::result_moved);
  }

  // An op whose result may be written to another temporary: one that
  // computes a value in place, not one that builds it over several ops
  // (arrays, ropes), jumps, or whose slot means more than its value.
  static bool result_movable(uint8_t opcode) {
    switch (opcode) {
      case ZEND_INIT_ARRAY:
      case ZEND_ADD_ARRAY_ELEMENT:
      case ZEND_ADD_ARRAY_UNPACK:
      case ZEND_ROPE_INIT:
      case ZEND_ROPE_ADD:
      case ZEND_FAST_CALL:
      case ZEND_BEGIN_SILENCE:
      case ZEND_JMP_SET:
      case ZEND_COALESCE:
      case ZEND_JMP_NULL:
      case ZEND_JMPZ_EX:
      case ZEND_JMPNZ_EX:
      case ZEND_FE_RESET_R:
      case ZEND_FE_RESET_RW:
      case ZEND_FE_FETCH_R:
      case ZEND_FE_FETCH_RW:
      case ZEND_CASE:
      case ZEND_CASE_STRICT:
      case ZEND_MATCH:
      case ZEND_CATCH:
      case ZEND_RECV:
      case ZEND_RECV_INIT:
      case ZEND_RECV_VARIADIC:
      case ZEND_NEW:
      case ZEND_DECLARE_ANON_CLASS:
      case ZEND_DECLARE_LAMBDA_FUNCTION:
      case ZEND_GENERATOR_CREATE:
      case ZEND_YIELD:
      case ZEND_YIELD_FROM:
        return false;
      default:
        return true;
    }
  }

  // Rules that join an op with the one before it in the block.
  void merge_with_previous(uint32_t i, uint32_t previous) {
    zend_op* op = &ops_[i];
    zend_op* prev = &ops_[previous];
    if (op->opcode == ZEND_ECHO && prev->opcode == ZEND_ECHO &&
        op->op1_type == IS_CONST && prev->op1_type == IS_CONST &&
        settled_text(literal(op->op1)) && settled_text(literal(prev->op1))) {
      // The text of both, as one new interned literal of the first echo
      // (each echo has its own literal).
      zval* first = literal(prev->op1);
      zend_string* a = zval_get_string(first);
      zend_string* b = zval_get_string(literal(op->op1));
      zval joined;
      ZVAL_STR(&joined,
               zend_string_concat2(ZSTR_VAL(a), ZSTR_LEN(a), ZSTR_VAL(b), ZSTR_LEN(b)));
      zend_string_release(a);
      zend_string_release(b);
      set_literal(prev->op1, &joined);
      make_nop(op);
      count(Rewrite::echo_merged);
      return;
    }
    if (prev->opcode == ZEND_END_SILENCE && op->opcode == ZEND_BEGIN_SILENCE) {
      // The second silence ends where its END_SILENCE is, restoring what the
      // first one saved; nothing runs between the two.
      for (uint32_t k = i + 1; k < last_ && block_of_op_[k] == block_of_op_[i]; ++k) {
        if (ops_[k].opcode == ZEND_END_SILENCE && ops_[k].op1.var == op->result.var) {
          ops_[k].op1.var = prev->op1.var;
          make_nop(prev);
          make_nop(op);
          count(Rewrite::silence_merged);
          return;
        }
      }
      return;
    }
    if (prev->opcode == ZEND_BEGIN_SILENCE && op->opcode == ZEND_END_SILENCE &&
        op->op1.var == prev->result.var) {
      // A silence around nothing.
      make_nop(prev);
      make_nop(op);
      count(Rewrite::silence_dropped);
    }
  }

  zend_op_array* o_;
  zend_op* ops_;
  uint32_t last_;
  const std::vector<uint32_t>& block_of_op_;
  RewriteCounts* counts_;
  std::vector<uint32_t> readers_;
  std::vector<uint32_t> writers_;
  std::vector<uint32_t> writer_;  // the last op writing each slot
};

}  // namespace

void rewrite_blocks(zend_op_array* op_array, const std::vector<uint32_t>& block_of_op,
                    RewriteCounts* counts) {
  BlockRules(op_array, block_of_op, counts).run();
}

}  // namespace lf::opt
