#include "optimizer/flow_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lf::opt::OpFlow;
using lf::opt::TryRegion;

OpFlow plain() { return OpFlow{}; }
OpFlow jump(uint32_t to) {
  OpFlow op;
  op.targets = {to};
  op.falls_through = false;
  return op;
}
OpFlow branch(uint32_t to) {
  OpFlow op;
  op.targets = {to};
  return op;
}
OpFlow exit_op() {
  OpFlow op;
  op.falls_through = false;
  return op;
}
OpFlow reading(uint32_t slot) {
  OpFlow op;
  op.reads = {slot};
  return op;
}
OpFlow defining(uint32_t slot) {
  OpFlow op;
  op.defines = {slot};
  return op;
}
OpFlow calls(int change) {
  OpFlow op;
  op.call_depth_change = change;
  return op;
}
OpFlow pinning() {
  OpFlow op;
  op.pins_block = true;
  return op;
}

// The ops each kept, as a string of 0/1 per op.
std::string kept_ops(const std::vector<OpFlow>& ops,
                     const std::vector<TryRegion>& tries) {
  const auto graph = lf::opt::build_flow_graph(ops, tries);
  const auto kept = lf::opt::kept_blocks(graph, ops, tries);
  std::string out;
  for (uint32_t i = 0; i < ops.size(); ++i) {
    out += kept[graph.block_of_op[i]] ? '1' : '0';
  }
  return out;
}

TEST(FlowGraphTest, BlocksStartAtTargetsAfterJumpsAndAtTryBoundaries) {
  // 0 branch->3, 1, 2 jump->5, 3, 4 exit, 5, 6 (try 5..6, catch 6)
  const std::vector<OpFlow> ops = {branch(3), plain(), jump(5), plain(),
                                   exit_op(), plain(), plain()};
  const auto graph = lf::opt::build_flow_graph(ops, {{5, 6, 0, 0}});
  EXPECT_EQ(graph.block_start, (std::vector<uint32_t>{0, 1, 3, 5, 6}));
  EXPECT_EQ(graph.successors[0], (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(graph.successors[1], (std::vector<uint32_t>{3}));
  EXPECT_TRUE(graph.successors[2].empty());
  // The try body leads to its catch whether or not it throws.
  EXPECT_EQ(graph.successors[3], (std::vector<uint32_t>{4}));
  EXPECT_EQ(graph.reachable, (std::vector<bool>{true, true, true, true, true}));
}

// Which ops stay, per shape of code.
TEST(FlowGraphTest, KeepsWhatCanRunAndWhatMustStay) {
  struct Case {
    const char* name;
    std::vector<OpFlow> ops;
    std::vector<TryRegion> tries;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"code after a return goes, the final op stays",
       {exit_op(), plain(), plain(), exit_op(), exit_op()},
       {},
       "10001"},
      {"dead code right before the final op goes",
       {exit_op(), plain(), exit_op()},
       {},
       "101"},
      {"a jump over dead code",
       {jump(3), plain(), plain(), plain(), exit_op()},
       {},
       "10011"},
      {"an endless loop: the final op stays though nothing reaches it",
       {plain(), jump(0), exit_op()},
       {},
       "111"},
      {"dead code reading a value made elsewhere stays",
       {defining(7), exit_op(), reading(7), exit_op(), exit_op()},
       {},
       "11111"},
      {"dead code that makes and reads its own value goes",
       {exit_op(), defining(7), reading(7), exit_op(), exit_op()},
       {},
       "10001"},
      {"dead code ending a call begun elsewhere stays",
       {calls(1), exit_op(), calls(-1), exit_op(), exit_op()},
       {},
       "11111"},
      {"dead code with a whole call goes",
       {exit_op(), calls(1), calls(-1), exit_op(), exit_op()},
       {},
       "10001"},
      {"a pinned block stays, and what it leads to",
       {jump(4), pinning(), jump(5), plain(), exit_op(), plain(), exit_op()},
       {},
       "1110111"},
      {"a catch clause of a reachable try is reachable",
       {plain(), jump(3), plain(), exit_op()},
       {{0, 2, 0, 0}},
       "1111"},
      {"a dead try keeps its boundaries",
       {exit_op(), plain(), jump(4), plain(), exit_op()},
       {{1, 3, 0, 0}},
       "11111"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_ops(c.ops, c.tries), c.kept) << c.name;
  }
}

TEST(FlowGraphTest, FinallyIsReachedFromTryAndCatch) {
  // try 0..1, catch 2, finally 4..5 (5 = finally end); 3 jumps past finally.
  const std::vector<OpFlow> ops = {plain(), jump(3),   plain(),  jump(6),
                                   plain(), exit_op(), exit_op()};
  const auto graph = lf::opt::build_flow_graph(ops, {{0, 2, 4, 5}});
  const uint32_t finally_block = graph.block_of_op[4];
  for (uint32_t op : {0u, 2u}) {
    const auto& out = graph.successors[graph.block_of_op[op]];
    EXPECT_NE(std::find(out.begin(), out.end(), finally_block), out.end()) << op;
  }
  EXPECT_EQ(graph.block_start, (std::vector<uint32_t>{0, 2, 3, 4, 5, 6}));
}

// Every block whose first op lies in a try leads to that try's catch and
// finally, for tries one after the other and one inside another alike; the
// edges come after the block's own, in the order of the tries.
TEST(FlowGraphTest, EveryBlockOfATryLeadsToItsHandlers) {
  // 0 branch->2, 1, 2 jump->4, 3 (catch of the inner try 1..3), 4 jump->6,
  // 5 (catch of the outer try 0..5), 6 (finally 6..7 of the outer), 7 exit,
  // 8 branch->9 (a try 8..9 after them), 9 (its catch), 10 exit.
  const std::vector<OpFlow> ops = {branch(2), plain(), jump(4),  plain(),
                                   jump(6),   plain(), plain(),  exit_op(),
                                   branch(9), plain(), exit_op()};
  const std::vector<TryRegion> tries = {{1, 3, 0, 0}, {0, 5, 6, 7}, {8, 9, 0, 0}};
  const auto graph = lf::opt::build_flow_graph(ops, tries);
  ASSERT_EQ(graph.block_start, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const std::vector<std::vector<uint32_t>> expected = {
      {2, 1, 5, 6},  // op 0: in the outer try only
      {2, 3, 5, 6},  // op 1: the inner try's catch first, then the outer's
      {4, 3, 5, 6},  // op 2
      {4, 5, 6},     // op 3: the inner catch, inside the outer try
      {6, 5},        // op 4
      {6},           // op 5: the outer catch leads to the finally only
      {7},           // op 6: the finally
      {},            // op 7
      {9},           // op 8: its target is its catch, listed once
      {10},          // op 9
      {},            // op 10
  };
  for (uint32_t b = 0; b < expected.size(); ++b) {
    EXPECT_EQ(graph.successors[b], expected[b]) << "block " << b;
  }
}

TEST(FlowGraphTest, CompactedNumbersCloseTheGaps) {
  const std::vector<OpFlow> ops = {jump(3), plain(), plain(), plain(), exit_op()};
  const auto graph = lf::opt::build_flow_graph(ops, {});
  const auto kept = lf::opt::kept_blocks(graph, ops, {});
  EXPECT_EQ(lf::opt::compacted_numbers(graph, kept, 5),
            (std::vector<uint32_t>{0, 1, 1, 1, 2, 3}));
}

}  // namespace
