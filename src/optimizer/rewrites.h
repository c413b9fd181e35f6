// The optimizer's rewrites by rule, as the per-script log line counts them.
// Host-independent.
#pragma once

#include <cstdint>

namespace lf::opt {

// The log names them in this order.
enum class Rewrite : uint8_t {
  threaded,            // a jump through a chain of jumps
  to_next,             // a jump to the op after it
  constant_condition,  // a conditional jump on a literal
  equal_targets,       // a conditional jump whose target is the op after it
  boolean_chain,       // a short-circuit jump to a test or free of its result
  return_copied,       // a jump to a return of a literal
  echo_merged,         // an echo of a literal joined to the echo before it
  silence_merged,      // two silenced expressions in a row silenced as one
  silence_dropped,     // a silence around nothing
  literal_forwarded,   // a temporary set from a literal replaced by the literal
  folded,              // an operator of literals computed
  cast_folded,         // a cast or boolean conversion of a literal computed
  bool_dropped,        // a test of a boolean conversion tests its operand
  negation_dropped,    // a test of a negation tests its operand the other way
  result_moved,        // a copy of a value, or a BOOL of a comparison, dropped
  zero_compared,       // a number compared with zero made a boolean test
  call_folded,         // a test of a call known to be true tests true
  count
};

struct RewriteCounts {
  uint32_t by_rule[static_cast<uint8_t>(Rewrite::count)] = {};
  void add(const RewriteCounts& other) {
    for (uint8_t r = 0; r < static_cast<uint8_t>(Rewrite::count); ++r) {
      by_rule[r] += other.by_rule[r];
    }
  }
};

const char* rewrite_text(Rewrite rule);

}  // namespace lf::opt
