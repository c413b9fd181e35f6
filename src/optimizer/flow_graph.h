// The block graph of one op array, without the engine: the ops are given as
// their control-flow facts (where each may jump, whether it continues with
// the next op) and the try regions as op numbers. Host-independent; the
// optimizer's driver fills the facts from the engine's op array.
//
// Blocks never merge and never change order here: the graph only says which
// blocks can run, which of the others may go, and where every kept op lands.
#pragma once

#include <cstdint>
#include <vector>

namespace lf::opt {

// What one op does to the flow.
struct OpFlow {
  std::vector<uint32_t> targets;  // op numbers it may jump to
  bool falls_through = true;      // may continue with the next op
  // The block holding this op stays even when nothing reaches it (a class
  // bound when the script is loaded, say).
  bool pins_block = false;
  // Temporary slots the op reads and defines. A block that reads a slot it
  // has not defined itself before stays: removing it could end the life of
  // a value another block made (the engine frees values from their live
  // ranges, which run from a definition to its last use in op order).
  std::vector<uint32_t> reads;
  std::vector<uint32_t> defines;
  // Call-sequence depth change: +1 for an op that opens a call, -1 for one
  // that completes it. A block whose calls do not balance stays.
  int call_depth_change = 0;
};

// One try/catch/finally element; 0 for a missing catch or finally.
struct TryRegion {
  uint32_t try_op = 0;
  uint32_t catch_op = 0;
  uint32_t finally_op = 0;
  uint32_t finally_end = 0;
};

struct FlowGraph {
  std::vector<uint32_t> block_start;  // first op of each block, ascending
  std::vector<uint32_t> block_of_op;  // the block each op belongs to
  std::vector<std::vector<uint32_t>>
      successors;               // per block, jumps, fallthrough, exceptions
  std::vector<bool> reachable;  // reached from the entry (block 0)
};

// Splits `ops` into blocks and links them. A block starts at op 0, at the
// last op, at every jump target, after every op that jumps or does not fall through, at
// every try/catch/finally op and finally end. Every block with an op inside [try_op,
// catch_op) also leads to catch_op, and inside [try_op, finally_op) to finally_op: any op
// may throw. Targets past the last op are ignored.
FlowGraph build_flow_graph(const std::vector<OpFlow>& ops,
                           const std::vector<TryRegion>& tries);

// Which blocks the op array keeps: every reachable block, the block of the
// last op (the op array keeps its final return), the blocks that start at a
// try/catch/finally op or finally end, the blocks an op pins or that read
// temporaries of other blocks or do not balance their calls, and every block
// reachable from a kept one (so that no kept jump lands on a removed op).
std::vector<bool> kept_blocks(const FlowGraph& graph, const std::vector<OpFlow>& ops,
                              const std::vector<TryRegion>& tries);

// The new number of every op once the blocks not kept are removed: kept ops
// in order without gaps; a removed op maps to the next kept op's number (or
// the new count). Entry ops.size() holds the new count.
std::vector<uint32_t> compacted_numbers(const FlowGraph& graph,
                                        const std::vector<bool>& kept, uint32_t op_count);

}  // namespace lf::opt
