/*
 * Gives each rewrite rule the fixed words that name it in the log; the texts are string literals,
 * so the caller never frees them.
 */
#include "optimizer/rewrites.h"

namespace lf::opt {

const char* rewrite_text(Rewrite rule) {
  switch (rule) {
    case Rewrite::threaded:
      return "jump threaded";
    case Rewrite::to_next:
      return "jump to next";
    case Rewrite::constant_condition:
      return "constant condition";
    case Rewrite::equal_targets:
      return "equal targets";
    case Rewrite::boolean_chain:
      return "boolean chain";
    case Rewrite::return_copied:
      return "return copied";
    case Rewrite::echo_merged:
      return "echo merged";
    case Rewrite::silence_merged:
      return "silence merged";
    case Rewrite::silence_dropped:
      return "silence dropped";
    case Rewrite::literal_forwarded:
      return "literal forwarded";
    case Rewrite::folded:
      return "folded";
    case Rewrite::cast_folded:
      return "cast folded";
    case Rewrite::bool_dropped:
      return "bool dropped";
    case Rewrite::negation_dropped:
      return "negation dropped";
    case Rewrite::result_moved:
      return "result moved";
    case Rewrite::zero_compared:
      return "zero compared";
    case Rewrite::call_folded:
      return "call folded";
    // Not a rule but the number of rules. Listing it lets the switch name every enumerator without
    // a default label, so a compiler's switch warning can catch a rule added without a text.
    case Rewrite::count:
      break;
  }
  return "?";
}

}  // namespace lf::opt
