// The engine's own optimizer (Zend/Optimizer), run over a script compiled
// for the cache, so that every hit runs the code the engine's best
// optimisation makes. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstdint>
#include <string>

namespace lf {

// The passes the engine's optimizer runs for the level setting `level` (the
// engine's pass numbering): the level without the switches whose result
// depends on more than the script itself, which a stored script must never
// carry (see engine_passes.cpp). 0 for a level of 0: the engine's optimizer
// is not run.
uint32_t engine_pass_mask(uint32_t level);

// Whether the passes this process runs number every temporary again (the
// engine's temporary pass). That pass gives each slot to one value, first
// written by the slot's first result, and never hands out more slots than
// the op array has: slots that several values share already would need more
// than it has, and it then gives the same slot to values that live at once.
// So the designed slot sharing is left to it whenever it runs.
bool engine_renumbers_temporaries();

// What code the passes `mask` made depends on besides the script, as one
// text for the cache files' layout word: the mask and the engine's version.
// Empty for mask 0.
std::string engine_optimizer_facts(uint32_t mask);

// Optimises the compiled script in place: its main op array, the user
// functions of `functions` and the methods of the user classes of `classes`
// (the compile's temporary tables, which also hold the internal entries), and
// every closure and conditional function they define. Call with the compile's
// temporary tables still installed as the compiler's tables and its options
// still set. Allocates in request memory; what the optimizer hangs on op
// arrays is gone when it returns. True when the optimizer bailed out (out of
// memory, say): the tables are back, the script is not to be used.
bool optimize_compiled_script(zend_op_array* main_op_array, HashTable* functions,
                              HashTable* classes, uint32_t mask);

}  // namespace lf
