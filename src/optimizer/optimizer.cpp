#include "optimizer/optimizer.h"

#include <algorithm>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "optimizer/block_rules.h"
#include "optimizer/engine_passes.h"
#include "optimizer/flow_graph.h"
#include "optimizer/jump_rules.h"
#include "optimizer/opcode_info.h"
#include "optimizer/temp_slots.h"

namespace lf::opt {
namespace {

bool is_temporary(uint8_t op_type) { return (op_type & (IS_TMP_VAR | IS_VAR)) != 0; }

// Ops that only add to a value another op defined: their result is a use.
bool is_fake_definition(uint8_t opcode) {
  return opcode == ZEND_ROPE_ADD || opcode == ZEND_ADD_ARRAY_ELEMENT ||
         opcode == ZEND_ADD_ARRAY_UNPACK;
}

HashTable* jump_table(zend_op_array* op_array, const zend_op* op) {
  return Z_ARRVAL(op_array->literals[op->op2.constant]);
}

LeftAlone guard(const zend_op_array* op_array) {
  bool has_break = false;
  for (uint32_t i = 0; i < op_array->last; ++i) {
    const zend_op& op = op_array->opcodes[i];
    if (!opcode_info(op.opcode).known) {
      return LeftAlone::unknown_opcode;
    }
    if (op.opcode == ZEND_GOTO) {
      return LeftAlone::goto_label;
    }
    has_break = has_break || op.opcode == ZEND_BRK || op.opcode == ZEND_CONT;
  }
  if (has_break && (op_array->fn_flags & ZEND_ACC_HAS_FINALLY_BLOCK)) {
    return LeftAlone::finally_and_break;
  }
  return LeftAlone::no;
}

// A break or continue becomes the jump the engine would make of it: to the
// exit or the continuation of the loop `op2.num` levels out. The frees of
// the loops it leaves were emitted before it by the compiler.
void convert_break_continue(zend_op* op) {
  const zend_brk_cont_element* loops = CG(context).brk_cont_array;
  int element = static_cast<int>(op->op1.num);
  for (int levels = static_cast<int>(op->op2.num); levels > 1; --levels) {
    element = loops[element].parent;
  }
  op->op1.opline_num = static_cast<uint32_t>(
      op->opcode == ZEND_BRK ? loops[element].brk : loops[element].cont);
  op->opcode = ZEND_JMP;
  op->op2.num = 0;
}

std::vector<OpFlow> flow_of(zend_op_array* op_array) {
  std::vector<OpFlow> flows(op_array->last);
  for (uint32_t i = 0; i < op_array->last; ++i) {
    zend_op* op = &op_array->opcodes[i];
    const OpcodeInfo& info = opcode_info(op->opcode);
    OpFlow& flow = flows[i];
    flow.falls_through = !info.ends_flow;
    // A throw inside an expression stays in its block: the values the
    // expression holds keep their live ranges.
    if (op->opcode == ZEND_THROW && op->extended_value == ZEND_THROW_IS_EXPR) {
      flow.falls_through = true;
    }
    switch (info.jump) {
      case JumpOperand::none:
        break;
      case JumpOperand::op1:
        flow.targets.push_back(op->op1.opline_num);
        break;
      case JumpOperand::op2:
        flow.targets.push_back(op->op2.opline_num);
        break;
      case JumpOperand::op2_unless_last:
        if (!(op->extended_value & ZEND_LAST_CATCH)) {
          flow.targets.push_back(op->op2.opline_num);
        }
        break;
      case JumpOperand::extended:
        flow.targets.push_back(op->extended_value);
        break;
      case JumpOperand::table: {
        zval* target;
        ZEND_HASH_FOREACH_VAL(jump_table(op_array, op), target) {
          flow.targets.push_back(static_cast<uint32_t>(Z_LVAL_P(target)));
        }
        ZEND_HASH_FOREACH_END();
        flow.targets.push_back(op->extended_value);
        break;
      }
      case JumpOperand::finally_of_try:
        flow.targets.push_back(op_array->try_catch_array[op->op1.num].finally_op);
        break;
    }
    flow.pins_block =
        op->opcode == ZEND_DECLARE_CLASS_DELAYED || op->opcode == ZEND_DECLARE_CLASS;
    flow.call_depth_change = info.call_depth;
    if (is_temporary(op->op1_type)) {
      flow.reads.push_back(op->op1.var);
    }
    if (is_temporary(op->op2_type)) {
      flow.reads.push_back(op->op2.var);
    }
    if (is_temporary(op->result_type)) {
      (is_fake_definition(op->opcode) ? flow.reads : flow.defines)
          .push_back(op->result.var);
    }
  }
  return flows;
}

std::vector<TryRegion> tries_of(const zend_op_array* op_array) {
  std::vector<TryRegion> tries;
  for (int i = 0; i < op_array->last_try_catch; ++i) {
    const zend_try_catch_element& t = op_array->try_catch_array[i];
    tries.push_back({t.try_op, t.catch_op, t.finally_op, t.finally_end});
  }
  return tries;
}

// Moves the kept ops together and gives every jump its new op number. A NOP
// goes too (but the last op, which the engine enters on an exception): a
// jump to it lands on the op after it.
void compact(zend_op_array* op_array, const FlowGraph& graph,
             const std::vector<bool>& kept, RewriteCounts* counts) {
  const uint32_t count = op_array->last;
  std::vector<bool> kept_ops(count);
  for (uint32_t i = 0; i < count; ++i) {
    kept_ops[i] = kept[graph.block_of_op[i]] &&
                  (op_array->opcodes[i].opcode != ZEND_NOP || i + 1 == count);
  }
  // A JMP that lands on the first kept op after it, once the code between
  // them goes, goes too (a jump to it lands there as well). Not one that
  // starts or ends a try region or lies in a finally. From the last op
  // back, so that a jump to such a jump is seen after it went.
  std::vector<bool> boundary(count, false);
  for (int t = 0; t < op_array->last_try_catch; ++t) {
    const zend_try_catch_element& e = op_array->try_catch_array[t];
    for (uint32_t k : {e.try_op, e.catch_op}) {
      if (k < count) {
        boundary[k] = true;
      }
    }
    for (uint32_t k = e.finally_op; e.finally_op != 0 && k <= e.finally_end && k < count;
         ++k) {
      boundary[k] = true;
    }
  }
  std::vector<uint32_t> next_kept(count + 1, count);  // first kept op at or after
  for (uint32_t i = count; i-- > 0;) {
    const zend_op& op = op_array->opcodes[i];
    if (kept_ops[i] && op.opcode == ZEND_JMP && i + 1 < count && !boundary[i] &&
        op.op1.opline_num > i && op.op1.opline_num < count &&
        next_kept[op.op1.opline_num] == next_kept[i + 1]) {
      kept_ops[i] = false;
      ++counts->by_rule[static_cast<uint8_t>(Rewrite::to_next)];
    }
    next_kept[i] = kept_ops[i] ? i : next_kept[i + 1];
  }
  std::vector<uint32_t> number(count + 1);
  uint32_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    number[i] = next;
    next += kept_ops[i] ? 1 : 0;
  }
  number[count] = next;
  for (uint32_t i = 0; i < count; ++i) {
    if (!kept_ops[i]) {
      continue;
    }
    zend_op* op = &op_array->opcodes[number[i]];
    if (number[i] != i) {
      *op = op_array->opcodes[i];
    }
    switch (opcode_info(op->opcode).jump) {
      case JumpOperand::none:
      case JumpOperand::finally_of_try:
        break;
      case JumpOperand::op1:
        op->op1.opline_num = number[op->op1.opline_num];
        break;
      case JumpOperand::op2:
        op->op2.opline_num = number[op->op2.opline_num];
        break;
      case JumpOperand::op2_unless_last:
        if (!(op->extended_value & ZEND_LAST_CATCH)) {
          op->op2.opline_num = number[op->op2.opline_num];
        }
        break;
      case JumpOperand::extended:
        op->extended_value = number[op->extended_value];
        break;
      case JumpOperand::table: {
        zval* target;
        ZEND_HASH_FOREACH_VAL(jump_table(op_array, op), target) {
          Z_LVAL_P(target) = number[Z_LVAL_P(target)];
        }
        ZEND_HASH_FOREACH_END();
        op->extended_value = number[op->extended_value];
        break;
      }
    }
  }
  for (int i = 0; i < op_array->last_try_catch; ++i) {
    zend_try_catch_element& t = op_array->try_catch_array[i];
    t.try_op = number[t.try_op];
    t.catch_op = t.catch_op != 0 ? number[t.catch_op] : 0;
    if (t.finally_op != 0) {
      t.finally_op = number[t.finally_op];
      t.finally_end = number[t.finally_end];
    }
  }
  op_array->last = number[count];
}

// Drops results nobody reads where the op's handler does without them.
uint32_t drop_dead_results(zend_op_array* op_array) {
  std::vector<uint32_t> readers(op_array->T, 0);
  for (uint32_t i = 0; i < op_array->last; ++i) {
    const zend_op& op = op_array->opcodes[i];
    if (is_temporary(op.op1_type)) {
      ++readers[op.op1.var];
    }
    if (is_temporary(op.op2_type)) {
      ++readers[op.op2.var];
    }
    if (is_temporary(op.result_type) && is_fake_definition(op.opcode)) {
      ++readers[op.result.var];
    }
  }
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < op_array->last; ++i) {
    zend_op& op = op_array->opcodes[i];
    if (!is_temporary(op.result_type) || readers[op.result.var] != 0) {
      continue;
    }
    switch (opcode_info(op.opcode).dead_result) {
      case DeadResult::keep:
        continue;
      case DeadResult::mark_unused:
        break;
      case DeadResult::post_to_pre:
        op.opcode = op.opcode == ZEND_POST_INC ? ZEND_PRE_INC : ZEND_PRE_DEC;
        break;
      case DeadResult::drop_ex:
        op.opcode = op.opcode == ZEND_JMPZ_EX ? ZEND_JMPZ : ZEND_JMPNZ;
        break;
    }
    op.result_type = IS_UNUSED;
    op.result.num = 0;
    ++dropped;
  }
  return dropped;
}

// Lets temporaries whose lives do not overlap in op order share slots.
void share_temporaries(zend_op_array* op_array) {
  std::vector<TempLife> lives(op_array->T);
  std::vector<uint32_t> barriers;
  auto appear = [&](uint32_t slot, uint32_t at) {
    TempLife& life = lives[slot];
    if (!life.used) {
      life.used = true;
      life.first = at;
    }
    life.last = at;
  };
  for (uint32_t i = 0; i < op_array->last; ++i) {
    const zend_op& op = op_array->opcodes[i];
    if (is_temporary(op.op1_type)) {
      appear(op.op1.var, i);
    }
    if (is_temporary(op.op2_type)) {
      appear(op.op2.var, i);
    }
    if (is_temporary(op.result_type)) {
      appear(op.result.var, i);
      if (op.opcode == ZEND_ROPE_INIT) {
        // The rope's parts fill consecutive slots from its own.
        const uint32_t width = static_cast<uint32_t>(
            (op.extended_value * sizeof(zend_string*) + sizeof(zval) - 1) / sizeof(zval));
        lives[op.result.var].width = std::max(lives[op.result.var].width, width);
      }
      if (op.opcode == ZEND_FAST_CALL) {
        lives[op.result.var].exclusive = true;
      }
    }
    // The slot a finally returns through is also written by the engine when
    // an exception enters the finally, whether or not a FAST_CALL is left.
    if ((op.opcode == ZEND_FAST_RET || op.opcode == ZEND_DISCARD_EXCEPTION) &&
        is_temporary(op.op1_type)) {
      lives[op.op1.var].exclusive = true;
    }
    if (op.opcode == ZEND_FAST_CALL) {
      barriers.push_back(i);
    }
  }
  const SlotPlan plan = share_slots(std::move(lives), barriers);
  for (uint32_t i = 0; i < op_array->last; ++i) {
    zend_op& op = op_array->opcodes[i];
    if (is_temporary(op.op1_type)) {
      op.op1.var = plan.new_slot[op.op1.var];
    }
    if (is_temporary(op.op2_type)) {
      op.op2.var = plan.new_slot[op.op2.var];
    }
    if (is_temporary(op.result_type)) {
      op.result.var = plan.new_slot[op.result.var];
    }
  }
  op_array->T = plan.count;
}

struct Tally {
  uint32_t op_arrays = 0;
  uint32_t optimised = 0;
  uint64_t ops_before = 0;
  uint64_t ops_after = 0;
  uint64_t temps_before = 0;
  uint64_t temps_after = 0;
  uint32_t dead_results = 0;
  RewriteCounts rewrites;
  uint32_t left_alone[4] = {};  // by LeftAlone
};
static_assert(static_cast<uint8_t>(LeftAlone::unknown_opcode) == 3,
              "Tally::left_alone has a counter for every reason");

thread_local Tally tally;

}  // namespace

void start_tally() { tally = Tally{}; }

void log_tally(const char* file) {
  if (tally.op_arrays == 0) {
    return;
  }
  char left[160] = "";
  size_t used = 0;
  for (uint8_t r = 1; r < 4; ++r) {
    if (tally.left_alone[r] != 0 && used < sizeof left) {
      used += static_cast<size_t>(snprintf(
          left + used, sizeof left - used, "%s%s %u", used == 0 ? ", left alone: " : "; ",
          left_alone_text(static_cast<LeftAlone>(r)), tally.left_alone[r]));
    }
  }
  char rules[512] = "";
  used = 0;
  for (uint8_t r = 0; r < static_cast<uint8_t>(Rewrite::count); ++r) {
    if (tally.rewrites.by_rule[r] != 0 && used < sizeof rules) {
      used += static_cast<size_t>(snprintf(
          rules + used, sizeof rules - used, "%s%s %u", used == 0 ? ", rewrites: " : "; ",
          rewrite_text(static_cast<Rewrite>(r)), tally.rewrites.by_rule[r]));
    }
  }
  log_debug(
      "LANTERNFORGE optimised %u of %u op arrays, ops %llu to %llu, temporaries %llu to "
      "%llu, dead results %u%s%s: \"%s\"\n",
      tally.optimised, tally.op_arrays, static_cast<unsigned long long>(tally.ops_before),
      static_cast<unsigned long long>(tally.ops_after),
      static_cast<unsigned long long>(tally.temps_before),
      static_cast<unsigned long long>(tally.temps_after), tally.dead_results, rules, left,
      file);
}

const char* left_alone_text(LeftAlone reason) {
  switch (reason) {
    case LeftAlone::no:
      return "optimised";
    case LeftAlone::goto_label:
      return "goto";
    case LeftAlone::finally_and_break:
      return "finally with break or continue";
    case LeftAlone::unknown_opcode:
      return "unknown opcode";
  }
  return "?";
}

Outcome optimize_op_array(zend_op_array* op_array) {
  Outcome outcome;
  outcome.ops_before = outcome.ops_after = op_array->last;
  outcome.temps_before = outcome.temps_after = op_array->T;
  outcome.left_alone = guard(op_array);
  if (outcome.left_alone != LeftAlone::no || op_array->last == 0) {
    return outcome;
  }
  for (uint32_t i = 0; i < op_array->last; ++i) {
    zend_op* op = &op_array->opcodes[i];
    if (op->opcode == ZEND_BRK || op->opcode == ZEND_CONT) {
      convert_break_continue(op);
    }
  }
  const std::vector<TryRegion> tries = tries_of(op_array);
  // Two passes: the jump rules, then the in-block rules on the blocks the
  // jump rules left. The second pass's jump rules see the conditions the
  // first pass's in-block rules computed, its in-block rules the blocks
  // that joined. What the rules make NOPs of changes which slots the blocks
  // read, so the graph is built anew each time.
  for (int pass = 0; pass < 2; ++pass) {
    optimize_jumps(op_array, &outcome.rewrites);
    rewrite_blocks(op_array, build_flow_graph(flow_of(op_array), tries).block_of_op,
                   &outcome.rewrites);
  }
  const std::vector<OpFlow> flows = flow_of(op_array);
  const FlowGraph graph = build_flow_graph(flows, tries);
  compact(op_array, graph, kept_blocks(graph, flows, tries), &outcome.rewrites);
  outcome.dead_results = drop_dead_results(op_array);
  if (!engine_renumbers_temporaries()) {
    share_temporaries(op_array);
  }
  outcome.ops_after = op_array->last;
  outcome.temps_after = op_array->T;
  return outcome;
}

}  // namespace lf::opt

extern "C" void optimizer_op_array_handler(zend_op_array* op_array) {
  if (!LF_G(optimize_now) || op_array->type != ZEND_USER_FUNCTION) {
    return;
  }
  const lf::opt::Outcome outcome = lf::opt::optimize_op_array(op_array);
  lf::opt::Tally& t = lf::opt::tally;
  ++t.op_arrays;
  t.optimised += outcome.left_alone == lf::opt::LeftAlone::no ? 1 : 0;
  ++t.left_alone[static_cast<uint8_t>(outcome.left_alone)];
  t.ops_before += outcome.ops_before;
  t.ops_after += outcome.ops_after;
  t.temps_before += outcome.temps_before;
  t.temps_after += outcome.temps_after;
  t.dead_results += outcome.dead_results;
  t.rewrites.add(outcome.rewrites);
}
