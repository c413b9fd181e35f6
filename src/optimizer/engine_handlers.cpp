#include "optimizer/engine_handlers.h"

#include <cstring>

extern "C" {
#include "zend_type_info.h"
#include "zend_vm.h"
}

namespace lf {
namespace {

struct TypeInfo {
  uint32_t op1;
  uint32_t op2;
  uint32_t result;
};

// The operand types under which the engine's VM picks each specialised
// handler it has (its choices test for long and double operands and
// results, values that are never refcounted or references, arrays for
// foreach and long keys); choice k > 0 is entry k - 1. The engine
// specialises jumps, receives and sends of constants whatever the types, as
// every entry does.
constexpr TypeInfo type_choices[handler_choice_count - 1] = {
    {MAY_BE_LONG, MAY_BE_LONG, MAY_BE_LONG},
    {MAY_BE_LONG, MAY_BE_LONG, MAY_BE_LONG | MAY_BE_DOUBLE},
    {MAY_BE_DOUBLE, MAY_BE_DOUBLE, MAY_BE_DOUBLE},
    {MAY_BE_NULL, MAY_BE_NULL, MAY_BE_NULL},
    {MAY_BE_ARRAY, MAY_BE_LONG, MAY_BE_ANY},
};

}  // namespace

void set_handler_by_choice(zend_op* op, uint8_t choice) {
  if (choice == 0 || choice >= handler_choice_count) {
    zend_vm_set_opcode_handler(op);
    return;
  }
  const TypeInfo& info = type_choices[choice - 1];
  zend_vm_set_opcode_handler_ex(op, info.op1, info.op2, info.result);
}

uint8_t handler_choice_of(zend_op* op) {
  const zend_op original = *op;
  for (uint8_t choice = 0; choice < handler_choice_count; ++choice) {
    set_handler_by_choice(op, choice);
    // A choice that swapped the operands of a commutative op made another op.
    const bool same = std::memcmp(op, &original, sizeof original) == 0;
    *op = original;
    if (same) {
      return choice;
    }
  }
  return 0;
}

}  // namespace lf
