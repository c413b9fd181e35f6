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
    case Rewrite::count:
      break;
  }
  return "?";
}

}  // namespace lf::opt
