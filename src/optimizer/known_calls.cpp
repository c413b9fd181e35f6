/*
 * Settles what the in-block rules may assume: from the opcode, whether a result is a number or
 * boolean, and from the engine's tables, whether a check of a literal name must succeed. A name is
 * lower-cased and looked up, and its entry counts only when the module behind it is persistent.
 * False from known_true_call means undecided, not that the call returns false.
 */
#include "optimizer/known_calls.h"

extern "C" {
#include "zend_API.h"
#include "zend_modules.h"
}

namespace lf::opt {
namespace {

// An internal function that a module loaded at start-up gives every
// request. Functions of a module loaded with dl() belong to that request;
// a user function, or a name not in the table, may be defined later.
bool persistent_internal_function(const zend_string* name) {
  // An empty name, or one such as \strlen, is left undecided before any lookup.
  if (ZSTR_LEN(name) == 0 || ZSTR_VAL(name)[0] == '\\') {
    return false;
  }
  zend_string* lc = zend_string_tolower(const_cast<zend_string*>(name));
  const auto* function =
      static_cast<const zend_function*>(zend_hash_find_ptr(EG(function_table), lc));
  zend_string_release(lc);
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) {
    return false;
  }
  const zend_module_entry* module = function->internal_function.module;
  // The module is read only after the type test above, since a user function has no
  // internal_function part in this union.
  return module != nullptr && module->type == MODULE_PERSISTENT;
}

bool persistent_module(const zend_string* name) {
  zend_string* lc = zend_string_tolower(const_cast<zend_string*>(name));
  const auto* module =
      static_cast<const zend_module_entry*>(zend_hash_find_ptr(&module_registry, lc));
  zend_string_release(lc);
  // The lookup ignores case but this comparison does not: with a module named json, the argument
  // JSON finds the entry and still gives false.
  return module != nullptr && module->type == MODULE_PERSISTENT &&
         module->name != nullptr && strcmp(module->name, ZSTR_VAL(name)) == 0 &&
         strlen(module->name) == ZSTR_LEN(name);
}

}  // namespace

bool yields_number(const zend_op& op) {
  switch (op.opcode) {
    case ZEND_IS_IDENTICAL:
    case ZEND_IS_NOT_IDENTICAL:
    case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL:
    case ZEND_IS_SMALLER:
    case ZEND_IS_SMALLER_OR_EQUAL:
    case ZEND_SPACESHIP:
    case ZEND_BOOL:
    case ZEND_BOOL_NOT:
    case ZEND_BOOL_XOR:
    case ZEND_ISSET_ISEMPTY_CV:
    case ZEND_ISSET_ISEMPTY_VAR:
    case ZEND_ISSET_ISEMPTY_DIM_OBJ:
    case ZEND_ISSET_ISEMPTY_PROP_OBJ:
    case ZEND_ISSET_ISEMPTY_STATIC_PROP:
    case ZEND_INSTANCEOF:
    case ZEND_TYPE_CHECK:
    case ZEND_DEFINED:
    case ZEND_IN_ARRAY:
    case ZEND_ARRAY_KEY_EXISTS:
    case ZEND_STRLEN:
    case ZEND_COUNT:
    case ZEND_FUNC_NUM_ARGS:
      return true;
    // The target type sits in extended_value; a cast to string, array or object gives false.
    case ZEND_CAST:
      return op.extended_value == IS_LONG || op.extended_value == IS_DOUBLE ||
             op.extended_value == _IS_BOOL;
    default:
      return false;
  }
}

bool known_true_call(const zend_string* lc_function, const zend_string* argument) {
  if (zend_string_equals_literal(lc_function, "function_exists") ||
      zend_string_equals_literal(lc_function, "is_callable")) {
    return persistent_internal_function(argument);
  }
  if (zend_string_equals_literal(lc_function, "extension_loaded")) {
    return persistent_module(argument);
  }
  return false;
}

}  // namespace lf::opt
