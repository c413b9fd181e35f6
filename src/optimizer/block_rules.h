// Rewrites inside one block of the op array as the handler gets it: a
// temporary set from a literal and read once hands its reader the literal;
// operators, casts and boolean conversions of literals are computed where
// the result is what they give at run time; a test of a BOOL or BOOL_NOT
// tests the operand; a BOOL of a comparison and a copy of a temporary are
// written by the op that made the value; an echo of a literal joins the
// echo of a literal just before it, and two silenced expressions in a row
// are silenced as one. Ops never move; an op that has nothing left to do
// becomes a NOP, which the compaction drops.
// Engine-facing.
#pragma once

extern "C" {
#include "zend_compile.h"
}

#include <cstdint>
#include <vector>

#include "optimizer/rewrites.h"

namespace lf::opt {

// `block_of_op` gives the block of every op (the flow graph's); ops of
// different blocks are never combined.
void rewrite_blocks(zend_op_array* op_array, const std::vector<uint32_t>& block_of_op,
                    RewriteCounts* counts);

}  // namespace lf::opt
