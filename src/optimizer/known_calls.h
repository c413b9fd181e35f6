// What the in-block rules may know of the engine beyond the op array: which
// ops always give a number or a boolean, and which calls of
// function_exists, is_callable and extension_loaded with a literal name are
// true in every request of every process that loads the same modules at
// start-up. Engine-facing.
#pragma once

extern "C" {
#include "zend_compile.h"
}

namespace lf::opt {

// Whether the op's result is always a boolean, an integer or a float, so
// that comparing it with integer zero is the same as negating it. Not the
// arithmetic operators: arrays, operator overloading and string increments
// give other values.
bool yields_number(const zend_op& op);

// Whether a call of the internal function `lc_function` (lower case, as
// the compiler names it in INIT_FCALL) with the one argument `argument` is
// certain to return true: function_exists and is_callable of an internal
// function of a module loaded at start-up (a disabled function is not in
// the engine's function table), extension_loaded of a module loaded at
// start-up under exactly that name. Never for a name a script may still
// define, and never false.
bool known_true_call(const zend_string* lc_function, const zend_string* argument);

}  // namespace lf::opt
