// What the optimizer needs to know of each engine opcode, in the form the
// op array has while the engine finishes its compile (the op-array handler
// runs before the engine turns jump op numbers into offsets): which operand
// holds a jump target, whether the op ends the flow, how a result nobody
// reads may be dropped, and how it takes part in a call sequence.
// Engine-facing: the rows are keyed by the engine's opcode numbers.
#pragma once

#include <cstdint>

namespace lf::opt {

enum class JumpOperand : uint8_t {
  none,
  op1,              // op1.opline_num (JMP)
  op2,              // op2.opline_num (conditional jumps, FE_RESET, ...)
  op2_unless_last,  // op2.opline_num unless ZEND_LAST_CATCH (CATCH)
  extended,         // extended_value (FE_FETCH)
  table,            // extended_value and the op2 literal's jump table (SWITCH, MATCH)
  finally_of_try,   // the finally_op of the try element op1 names (FAST_CALL)
};

enum class DeadResult : uint8_t {
  keep,         // the op runs for its result, or may warn, throw or call code
  mark_unused,  // the handler is specialised on whether its result is used
  post_to_pre,  // POST_INC/POST_DEC: the PRE_ op without a result
  drop_ex,      // JMPZ_EX/JMPNZ_EX: the plain jump
};

struct OpcodeInfo {
  bool known = false;  // an opcode of the engine this build knows
  JumpOperand jump = JumpOperand::none;
  bool ends_flow = false;  // never continues with the next op
  DeadResult dead_result = DeadResult::keep;
  int8_t call_depth = 0;  // +1 opens a call sequence, -1 completes one
};

// The row of an opcode; `known` is false for numbers the engine lacks.
const OpcodeInfo& opcode_info(uint8_t opcode);

}  // namespace lf::opt
