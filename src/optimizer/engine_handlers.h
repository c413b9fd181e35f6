// The engine's choice of handler for an op, as a small number a block can
// keep: the engine's optimizer chooses handlers specialised for the operand
// types it inferred (zend_vm_set_opcode_handler_ex), and a block read from a
// cache file, whose handler addresses are another process's, sets every
// handler again with the same choice. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstdint>

namespace lf {

// Choices 0 .. handler_choice_count - 1. Choice 0 is the engine's plain
// choice (zend_vm_set_opcode_handler), which runs every op correctly.
constexpr uint8_t handler_choice_count = 6;

// The choice that gives `op` the handler it has, with the op otherwise
// unchanged; 0 when none does (the plain handler then runs it, only slower).
// The op must lie in its op array (its constants and jump targets are
// relative to it); it is changed while probing and put back.
uint8_t handler_choice_of(zend_op* op);

// Sets `op`'s handler by `choice` (below handler_choice_count), as the
// engine did for the op the choice was taken from.
void set_handler_by_choice(zend_op* op, uint8_t choice);

}  // namespace lf
