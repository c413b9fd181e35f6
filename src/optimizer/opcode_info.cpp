/*
 * Fills one row for every byte value while static objects are initialised; later lookups only
 * index that table. The optimizer takes jump edges, call balance and removable results from the
 * rows, and uses the same jump kind again to renumber targets when ops move.
 */
#include "optimizer/opcode_info.h"

#include <array>

extern "C" {
#include "zend.h"
#include "zend_compile.h"
#include "zend_vm_opcodes.h"
}

namespace lf::opt {
namespace {

// A row left at its defaults has no jump, falls through, keeps its result and leaves the call
// depth alone. A jumping opcode missing from the switch would still be known, and compact would
// move ops without renumbering its target.
OpcodeInfo row_of(uint8_t opcode) {
  OpcodeInfo info;
  // goto, break and continue are the compiler's own ops, above the VM's.
  info.known =
      (opcode <= ZEND_VM_LAST_OPCODE && zend_get_opcode_name(opcode) != nullptr) ||
      opcode == ZEND_GOTO || opcode == ZEND_BRK || opcode == ZEND_CONT;
  switch (opcode) {
    case ZEND_JMP:
      info.jump = JumpOperand::op1;
      info.ends_flow = true;
      break;
    case ZEND_JMPZ:
    case ZEND_JMPNZ:
    case ZEND_JMP_SET:
    case ZEND_COALESCE:
    case ZEND_JMP_NULL:
    case ZEND_ASSERT_CHECK:
    case ZEND_FE_RESET_R:
    case ZEND_FE_RESET_RW:
      info.jump = JumpOperand::op2;
      break;
    case ZEND_JMPZ_EX:
    case ZEND_JMPNZ_EX:
      info.jump = JumpOperand::op2;
      info.dead_result = DeadResult::drop_ex;
      break;
    case ZEND_CATCH:
      info.jump = JumpOperand::op2_unless_last;
      break;
    case ZEND_FE_FETCH_R:
    case ZEND_FE_FETCH_RW:
      info.jump = JumpOperand::extended;
      break;
    case ZEND_SWITCH_LONG:
    case ZEND_SWITCH_STRING:
      // A subject of another type goes on to the comparisons that follow.
      info.jump = JumpOperand::table;
      break;
    case ZEND_MATCH:
      // No arm and no default arm: the default names the MATCH_ERROR.
      info.jump = JumpOperand::table;
      info.ends_flow = true;
      break;
    // op1 is an index into the try array, so moving ops changes that array and not this operand.
    // Flow also continues, as the finally's FAST_RET comes back to the op after this one.
    case ZEND_FAST_CALL:
      info.jump = JumpOperand::finally_of_try;
      break;
    case ZEND_RETURN:
    case ZEND_RETURN_BY_REF:
    case ZEND_GENERATOR_RETURN:
    case ZEND_EXIT:
    case ZEND_THROW:
    case ZEND_MATCH_ERROR:
    case ZEND_FAST_RET:
    case ZEND_VERIFY_NEVER_TYPE:
      info.ends_flow = true;
      break;
    case ZEND_ASSIGN:
    case ZEND_ASSIGN_DIM:
    case ZEND_ASSIGN_OBJ:
    case ZEND_ASSIGN_STATIC_PROP:
    case ZEND_ASSIGN_OP:
    case ZEND_ASSIGN_DIM_OP:
    case ZEND_ASSIGN_OBJ_OP:
    case ZEND_ASSIGN_STATIC_PROP_OP:
    case ZEND_ASSIGN_REF:
    case ZEND_ASSIGN_OBJ_REF:
    case ZEND_ASSIGN_STATIC_PROP_REF:
    case ZEND_PRE_INC:
    case ZEND_PRE_DEC:
      info.dead_result = DeadResult::mark_unused;
      break;
    case ZEND_POST_INC:
    case ZEND_POST_DEC:
      info.dead_result = DeadResult::post_to_pre;
      break;
    // For f(g()) the depth goes 1, 2, 1, 0; a block holding only one half of a call does not
    // balance.
    case ZEND_INIT_FCALL:
    case ZEND_INIT_FCALL_BY_NAME:
    case ZEND_INIT_NS_FCALL_BY_NAME:
    case ZEND_INIT_DYNAMIC_CALL:
    case ZEND_INIT_USER_CALL:
    case ZEND_INIT_METHOD_CALL:
    case ZEND_INIT_STATIC_METHOD_CALL:
    case ZEND_NEW:
      info.call_depth = 1;
      break;
    case ZEND_DO_FCALL:
    case ZEND_DO_ICALL:
    case ZEND_DO_UCALL:
    case ZEND_DO_FCALL_BY_NAME:
      info.call_depth = -1;
      info.dead_result = DeadResult::mark_unused;
      break;
    case ZEND_CALLABLE_CONVERT:
      info.call_depth = -1;
      break;
    default:
      break;
  }
  return info;
}

const std::array<OpcodeInfo, 256> table = [] {
  std::array<OpcodeInfo, 256> rows{};
  // The counter is wider than uint8_t, which would wrap from 255 to 0 and never end the loop.
  for (unsigned op = 0; op < rows.size(); ++op) {
    rows[op] = row_of(static_cast<uint8_t>(op));
  }
  return rows;
}();

}  // namespace

const OpcodeInfo& opcode_info(uint8_t opcode) { return table[opcode]; }

}  // namespace lf::opt
