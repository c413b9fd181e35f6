#include "optimizer/jump_rules.h"

#include <vector>

namespace lf::opt {
namespace {

constexpr uint8_t smart_branch_bits = IS_SMART_BRANCH_JMPZ | IS_SMART_BRANCH_JMPNZ;

class JumpRules {
 public:
  JumpRules(zend_op_array* op_array, RewriteCounts* counts)
      : o_(op_array),
        ops_(op_array->opcodes),
        last_(op_array->last),
        counts_(counts),
        guarded_(last_, false),
        under_finally_(last_, false) {
    // The try array does not change while the rules run: which ops it
    // guards is found once, not by a walk over every try at every jump.
    for (int t = 0; t < o_->last_try_catch; ++t) {
      const zend_try_catch_element& e = o_->try_catch_array[t];
      mark(&guarded_, e.try_op, e.try_op);
      if (e.catch_op != 0) {
        mark(&guarded_, e.catch_op, e.catch_op);
      }
      if (e.finally_op != 0) {
        mark(&guarded_, e.finally_op, e.finally_end);
        mark(&under_finally_, e.try_op, e.finally_end);
      }
    }
  }

  // One walk over the ops; true when a rule applied.
  bool walk() {
    bool changed = false;
    for (uint32_t i = 0; i < last_; ++i) {
      changed = apply(i) || changed;
    }
    return changed;
  }

 private:
  void count(Rewrite rule) { ++counts_->by_rule[static_cast<uint8_t>(rule)]; }

  // The first op at or after `at` that is not a NOP (the last op at most).
  uint32_t skip_nops(uint32_t at) const {
    while (at + 1 < last_ && ops_[at].opcode == ZEND_NOP) {
      ++at;
    }
    return at;
  }

  // Whether control that leaves op `from` for `to` reaches the op after
  // `from` with nothing in between.
  bool lands_next(uint32_t from, uint32_t to) const {
    if (to <= from || to >= last_) {
      return false;
    }
    for (uint32_t k = from + 1; k < to; ++k) {
      if (ops_[k].opcode != ZEND_NOP) {
        return false;
      }
    }
    return true;
  }

  // Sets the flags of ops `from` to `to`, both included (those in the op
  // array: a finally's end may be the op count).
  void mark(std::vector<bool>* flags, uint32_t from, uint32_t to) const {
    for (uint32_t at = from; at <= to && at < last_; ++at) {
      (*flags)[at] = true;
    }
  }

  // An op at a try, catch or finally boundary, or inside a finally: a jump
  // there is not bypassed.
  bool guarded(uint32_t at) const { return at < last_ && guarded_[at]; }

  // Inside the try, catches or finally of an element that has a finally.
  bool under_finally(uint32_t at) const { return at < last_ && under_finally_[at]; }

  // Where a jump to `target` ends when every plain jump on the way is
  // followed; `target` itself when the jumps form a cycle.
  uint32_t chain_end(uint32_t target) const {
    uint32_t at = target;
    for (uint32_t steps = 0; steps <= last_; ++steps) {
      const uint32_t k = skip_nops(at);
      if (ops_[k].opcode != ZEND_JMP || guarded(k)) {
        return at;
      }
      at = ops_[k].op1.opline_num;
    }
    return target;
  }

  static void make_nop(zend_op* op) {
    op->opcode = ZEND_NOP;
    op->op1_type = op->op2_type = op->result_type = IS_UNUSED;
    op->op1.num = op->op2.num = op->result.num = 0;
    op->extended_value = 0;
  }

  bool thread(uint32_t* target) {
    const uint32_t end = chain_end(*target);
    if (end == *target) {
      return false;
    }
    *target = end;
    count(Rewrite::threaded);
    return true;
  }

  bool apply(uint32_t i) {
    zend_op* op = &ops_[i];
    switch (op->opcode) {
      case ZEND_JMP:
        return apply_jmp(i, op);
      case ZEND_JMPZ:
      case ZEND_JMPNZ:
        return apply_conditional(i, op);
      case ZEND_JMPZ_EX:
      case ZEND_JMPNZ_EX:
        return apply_ex(i, op);
      case ZEND_FE_FETCH_R:
      case ZEND_FE_FETCH_RW:
        return thread(&op->extended_value);
      default:
        return false;
    }
  }

  bool apply_jmp(uint32_t i, zend_op* op) {
    bool changed = thread(&op->op1.opline_num);
    if (lands_next(i, op->op1.opline_num)) {
      make_nop(op);
      count(Rewrite::to_next);
      return true;
    }
    // A jump to a return or exit of a literal, a variable or nothing
    // returns where it is: such an operand holds no temporary whose life
    // would end elsewhere. Not in a generator (its returns are other ops),
    // nor under a finally, which a return must pass through.
    const uint32_t k = skip_nops(op->op1.opline_num);
    const zend_op& target = ops_[k];
    const bool leaves = target.opcode == ZEND_RETURN || target.opcode == ZEND_RETURN_BY_REF ||
                        target.opcode == ZEND_EXIT;
    if (k < last_ && leaves && (target.op1_type == IS_CONST || target.op1_type == IS_CV || target.op1_type == IS_UNUSED) &&
        !(o_->fn_flags & ZEND_ACC_GENERATOR) && !under_finally(i) && !under_finally(k)) {
      *op = target;  // shares the literal: operands are literal numbers still
      count(Rewrite::return_copied);
      return true;
    }
    return changed;
  }

  bool apply_conditional(uint32_t i, zend_op* op) {
    const bool jumps_on_true = op->opcode == ZEND_JMPNZ;
    if (op->op1_type == IS_CONST) {
      if (zend_is_true(&o_->literals[op->op1.constant]) == jumps_on_true) {
        op->opcode = ZEND_JMP;
        op->op1.opline_num = op->op2.opline_num;
        op->op1_type = op->op2_type = IS_UNUSED;
        op->op2.num = 0;
      } else {
        make_nop(op);
      }
      count(Rewrite::constant_condition);
      return true;
    }
    bool changed = thread(&op->op2.opline_num);
    if (lands_next(i, op->op2.opline_num)) {
      // Both ways lead on: only the condition's operand is consumed (a CV's
      // check warns of an undefined variable as the jump would).
      if (i > 0 && (ops_[i - 1].result_type & smart_branch_bits) &&
          ops_[i - 1].result.var == op->op1.var) {
        ops_[i - 1].result_type &= static_cast<uint8_t>(~smart_branch_bits);
      }
      op->opcode = op->op1_type == IS_CV ? ZEND_CHECK_VAR : ZEND_FREE;
      op->op2_type = IS_UNUSED;
      op->op2.num = 0;
      op->extended_value = 0;
      count(Rewrite::equal_targets);
      return true;
    }
    return changed;
  }

  bool apply_ex(uint32_t i, zend_op* op) {
    bool changed = thread(&op->op2.opline_num);
    const bool is_tmp_result = op->result_type == IS_TMP_VAR;
    if (lands_next(i, op->op2.opline_num) && is_tmp_result &&
        !((op->op1_type & (IS_TMP_VAR | IS_VAR)) && op->op1.var == op->result.var)) {
      // Both ways lead on with the boolean in the result.
      op->opcode = ZEND_BOOL;
      op->op2_type = IS_UNUSED;
      op->op2.num = 0;
      op->extended_value = 0;
      count(Rewrite::equal_targets);
      return true;
    }
    if (!is_tmp_result) {
      return changed;
    }
    // The result is a boolean the jump knows on its jumping way: false for
    // JMPZ_EX, true for JMPNZ_EX. An op there that tests it or frees it is
    // passed over.
    const bool value = op->opcode == ZEND_JMPNZ_EX;
    const uint32_t k = skip_nops(op->op2.opline_num);
    const zend_op& t = ops_[k];
    if (k + 1 >= last_ || guarded(k) || t.op1_type != IS_TMP_VAR ||
        t.op1.var != op->result.var) {
      return changed;
    }
    switch (t.opcode) {
      case ZEND_JMPZ_EX:
      case ZEND_JMPNZ_EX:
        if (t.result_type != IS_TMP_VAR || t.result.var != op->result.var) {
          return changed;
        }
        [[fallthrough]];
      case ZEND_JMPZ:
      case ZEND_JMPNZ: {
        const bool t_jumps =
            (t.opcode == ZEND_JMPNZ || t.opcode == ZEND_JMPNZ_EX) == value;
        const uint32_t to = t_jumps ? t.op2.opline_num : k + 1;
        if (to == op->op2.opline_num) {
          return changed;
        }
        op->op2.opline_num = to;
        count(Rewrite::boolean_chain);
        return true;
      }
      case ZEND_FREE:
        op->opcode = op->opcode == ZEND_JMPZ_EX ? ZEND_JMPZ : ZEND_JMPNZ;
        op->result_type = IS_UNUSED;
        op->result.num = 0;
        op->op2.opline_num = k + 1;
        count(Rewrite::boolean_chain);
        return true;
      default:
        return changed;
    }
  }

  zend_op_array* o_;
  zend_op* ops_;
  uint32_t last_;
  RewriteCounts* counts_;
  std::vector<bool> guarded_;
  std::vector<bool> under_finally_;
};

}  // namespace

void optimize_jumps(zend_op_array* op_array, RewriteCounts* counts) {
  JumpRules rules(op_array, counts);
  // Every rule leaves an op with fewer ways to go or a shorter way; the
  // bound only keeps a fault from looping.
  for (uint32_t round = 0; round < op_array->last && rules.walk(); ++round) {
  }
}

}  // namespace lf::opt
