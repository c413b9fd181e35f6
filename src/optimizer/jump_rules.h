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

#include "optimizer/rewrites.h"

namespace lf::opt {

// Applies the rules until none applies; adds what it did to `counts`.
void optimize_jumps(zend_op_array* op_array, RewriteCounts* counts);

}  // namespace lf::opt
