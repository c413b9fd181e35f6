/*
 * Cuts an op array into basic blocks, links each block to those that can run after it, and works
 * out which blocks must stay and how the ops are numbered once the others are gone. It sees the
 * ops only through their OpFlow and TryRegion summaries. The graph is built first; the choice of
 * kept blocks needs its edges and reachability, and the renumbering needs that choice.
 */
#include "optimizer/flow_graph.h"

#include <algorithm>

namespace lf::opt {
namespace {

bool inside(uint32_t op, uint32_t from, uint32_t to) { return op >= from && op < to; }

void add_unique(std::vector<uint32_t>* list, uint32_t block) {
  if (std::find(list->begin(), list->end(), block) == list->end()) {
    list->push_back(block);
  }
}

// Marks every block reachable from the marked ones.
void close_over_successors(const FlowGraph& graph, std::vector<bool>* marked) {
  // A block is pushed only once, when it is found marked here or gets marked below, so loops in
  // the graph end.
  std::vector<uint32_t> stack;
  for (uint32_t b = 0; b < marked->size(); ++b) {
    if ((*marked)[b]) {
      stack.push_back(b);
    }
  }
  while (!stack.empty()) {
    const uint32_t b = stack.back();
    stack.pop_back();
    for (uint32_t s : graph.successors[b]) {
      if (!(*marked)[s]) {
        (*marked)[s] = true;
        stack.push_back(s);
      }
    }
  }
}

}  // namespace

FlowGraph build_flow_graph(const std::vector<OpFlow>& ops,
                           const std::vector<TryRegion>& tries) {
  FlowGraph graph;
  const auto count = static_cast<uint32_t>(ops.size());
  if (count == 0) {
    return graph;
  }
  std::vector<bool> starts(count, false);
  // Positions past the end are ignored, so a last op that ends its block needs no special case.
  auto start_at = [&](uint32_t op) {
    if (op < count) {
      starts[op] = true;
    }
  };
  start_at(0);
  // The last op stays whatever reaches it; code before it need not.
  start_at(count - 1);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t target : ops[i].targets) {
      start_at(target);
    }
    // A jump or a stop ends its block. Only a block's last op can therefore have targets, which is
    // why the edges below look at that op alone.
    if (!ops[i].targets.empty() || !ops[i].falls_through) {
      start_at(i + 1);
    }
  }
  for (const TryRegion& t : tries) {
    start_at(t.try_op);
    if (t.catch_op != 0) {
      start_at(t.catch_op);
    }
    if (t.finally_op != 0) {
      start_at(t.finally_op);
      start_at(t.finally_end);
    }
  }

  graph.block_of_op.resize(count);
  // Op 0 is a start, so the subtraction never goes below zero. With six ops and op 1 jumping to op
  // 4, the blocks start at 0, 2, 4 and 5, and the ops get blocks 0, 0, 1, 1, 2, 3.
  for (uint32_t i = 0; i < count; ++i) {
    if (starts[i]) {
      graph.block_start.push_back(i);
    }
    graph.block_of_op[i] = static_cast<uint32_t>(graph.block_start.size() - 1);
  }
  const auto blocks = static_cast<uint32_t>(graph.block_start.size());
  graph.successors.resize(blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t last = (b + 1 < blocks ? graph.block_start[b + 1] : count) - 1;
    std::vector<uint32_t>& out = graph.successors[b];
    for (uint32_t target : ops[last].targets) {
      if (target < count) {
        add_unique(&out, graph.block_of_op[target]);
      }
    }
    if (ops[last].falls_through && b + 1 < blocks) {
      add_unique(&out, b + 1);
    }
  }
  // The exception edges, region by region: the blocks whose first op lies in
  // a region are one run of blocks, found from the region's own first block,
  // so an op array with many tries costs the blocks inside each of them, not
  // every block times every try. Each block gains them in the tries' order.
  auto lead_to = [&](uint32_t from, uint32_t to, uint32_t handler) {
    if (handler >= count || from >= to || from >= count) {
      return;
    }
    for (uint32_t b = graph.block_of_op[from]; b < blocks && graph.block_start[b] < to;
         ++b) {
      if (inside(graph.block_start[b], from, to)) {
        add_unique(&graph.successors[b], graph.block_of_op[handler]);
      }
    }
  };
  // With a try at 2, a catch at 5 and a finally at 8, blocks starting at 2 to 4 lead to the catch
  // and those starting at 2 to 7 to the finally, since the catch body can throw too.
  for (const TryRegion& t : tries) {
    if (t.catch_op != 0) {
      lead_to(t.try_op, t.catch_op, t.catch_op);
    }
    if (t.finally_op != 0) {
      lead_to(t.try_op, t.finally_op, t.finally_op);
    }
  }
  // This must follow the exception edges, or handlers entered only by a throw would count as
  // unreachable.
  graph.reachable.assign(blocks, false);
  graph.reachable[0] = true;
  close_over_successors(graph, &graph.reachable);
  return graph;
}

std::vector<bool> kept_blocks(const FlowGraph& graph, const std::vector<OpFlow>& ops,
                              const std::vector<TryRegion>& tries) {
  std::vector<bool> kept = graph.reachable;
  const auto blocks = static_cast<uint32_t>(graph.block_start.size());
  if (blocks == 0) {
    return kept;
  }
  kept[blocks - 1] = true;
  for (const TryRegion& t : tries) {
    for (uint32_t op : {t.try_op, t.catch_op, t.finally_op, t.finally_end}) {
      // A zero catch or finally names no op; op 0 is the entry, kept anyway.
      if (op < ops.size()) {
        kept[graph.block_of_op[op]] = true;
      }
    }
  }
  for (uint32_t b = 0; b < blocks; ++b) {
    if (kept[b]) {
      continue;
    }
    const uint32_t end =
        b + 1 < blocks ? graph.block_start[b + 1] : static_cast<uint32_t>(ops.size());
    // An unreachable block may go only if its calls balance within it. Changes of +1, -1 pass; -1,
    // +1 also sum to 0 but dip below it, closing a call begun elsewhere, so the block stays.
    int depth = 0;
    bool balanced = true;
    std::vector<uint32_t> defined;
    for (uint32_t i = graph.block_start[b]; i < end && !kept[b]; ++i) {
      const OpFlow& op = ops[i];
      // Reads are checked before the op's own definitions are added: a slot it both reads and
      // writes still needs a value from outside the block.
      for (uint32_t slot : op.reads) {
        if (std::find(defined.begin(), defined.end(), slot) == defined.end()) {
          kept[b] = true;
        }
      }
      defined.insert(defined.end(), op.defines.begin(), op.defines.end());
      kept[b] = kept[b] || op.pins_block;
      depth += op.call_depth_change;
      balanced = balanced && depth >= 0;
    }
    if (depth != 0 || !balanced) {
      kept[b] = true;
    }
  }
  // A block kept for the reasons above may jump to an unreachable one, which must then stay as
  // well so that the jump has a target.
  close_over_successors(graph, &kept);
  return kept;
}

// A dropped op gets the number of the next kept op, and the extra last entry is the new op count,
// so an end position maps too. Blocks of 2, 2 and 1 ops with the middle one dropped give 0, 1, 2,
// 2, 2, 3.
std::vector<uint32_t> compacted_numbers(const FlowGraph& graph,
                                        const std::vector<bool>& kept,
                                        uint32_t op_count) {
  std::vector<uint32_t> number(op_count + 1);
  uint32_t next = 0;
  for (uint32_t i = 0; i < op_count; ++i) {
    number[i] = next;
    if (kept[graph.block_of_op[i]]) {
      ++next;
    }
  }
  number[op_count] = next;
  return number;
}

}  // namespace lf::opt
