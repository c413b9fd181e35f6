// The optimizer's driver: the extension record's op-array handler. The
// engine calls it for every op array it finishes compiling, at the start of
// pass_two, while ZEND_COMPILE_HANDLE_OP_ARRAY is set; it acts only while
// the compile hook compiles a script for the cache with the optimizer on
// (LF_G(optimize_now)). It then removes blocks that cannot run, drops
// results nobody reads where the op's handler does without them, puts the
// kept ops together with every jump renumbered, and lets temporaries whose
// lives do not overlap share a slot. Op arrays it cannot prove safe are left
// as the compiler made them. Engine-facing.
#pragma once

extern "C" {
#include "zend_compile.h"
}

#include <cstdint>

#include "optimizer/jump_rules.h"

namespace lf::opt {

// Why an op array was left as compiled.
enum class LeftAlone : uint8_t {
  no,
  goto_label,         // a goto: labels resolve after the handler
  finally_and_break,  // finally with break/continue: the engine checks them later
  unknown_opcode,     // an opcode this build does not know
};

// What one call did to an op array.
struct Outcome {
  LeftAlone left_alone = LeftAlone::no;
  uint32_t ops_before = 0;
  uint32_t ops_after = 0;
  uint32_t temps_before = 0;
  uint32_t temps_after = 0;
  uint32_t dead_results = 0;  // results dropped or marked unused
  RewriteCounts rewrites;     // by rule
};

// Optimises one op array in the form it has at the start of pass_two (jump
// operands are op numbers, temporaries are numbered from 0, break and
// continue may still be ZEND_BRK/ZEND_CONT with the loop table in the
// compiler's context). Allocates only request memory that it frees.
Outcome optimize_op_array(zend_op_array* op_array);

// The reason's text as the log gives it.
const char* left_alone_text(LeftAlone reason);

// What the handler did to the op arrays of one compile, summed; one per
// thread. start_tally clears it before a compile for the cache;
// log_tally writes it as one log line for the compiled `file` (nothing when
// the handler saw no op array).
void start_tally();
void log_tally(const char* file);

}  // namespace lf::opt

extern "C" {
// The handler the extension record names: optimises `op_array` when the
// compile for the cache asked for it, and adds the outcome to the tally.
void optimizer_op_array_handler(zend_op_array* op_array);
}
