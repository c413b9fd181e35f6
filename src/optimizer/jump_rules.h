// Rewrites of jumps on the op array as the handler gets it (jump operands
// are op numbers): jumps to jumps go straight to the end of the chain,
// conditional jumps on a literal become a jump or nothing, a conditional
// jump whose two ways meet only consumes its condition, a short-circuit
// jump whose target tests or frees its own boolean goes past that op, and a
// jump to a lone return becomes the return. Ops never move; an op that has
// nothing left to do becomes a NOP, which the compaction drops.
// Engine-facing.
#pragma once

extern "C" {
#include "zend_compile.h"
}

#include <cstdint>

namespace lf::opt {

// The rewrites, by rule; the log names them in this order.
enum class JumpRule : uint8_t {
  threaded,            // a jump through a chain of jumps
  to_next,             // a jump to the op after it
  constant_condition,  // a conditional jump on a literal
  equal_targets,       // a conditional jump whose target is the op after it
  boolean_chain,       // a short-circuit jump to a test or free of its result
  return_copied,       // a jump to a return of a literal
  count
};

struct JumpCounts {
  uint32_t by_rule[static_cast<uint8_t>(JumpRule::count)] = {};
  uint32_t total() const;
};

const char* jump_rule_text(JumpRule rule);

// Applies the rules until none applies; adds what it did to `counts`.
void optimize_jumps(zend_op_array* op_array, JumpCounts* counts);

}  // namespace lf::opt
