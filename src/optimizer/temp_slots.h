// Sharing of temporary slots between values whose lives do not overlap.
// Host-independent: the driver gives every old slot the op numbers of its
// first and last appearance (definitions and uses alike), and gets a new
// slot for each. The engine works out the live ranges of temporaries from
// op order after the optimizer ran (a value lives from a definition to its
// last use), so op order is also what decides whether two values overlap.
#pragma once

#include <cstdint>
#include <vector>

namespace lf::opt {

struct TempLife {
  bool used = false;   // the slot appears in some op
  uint32_t first = 0;  // op number of its first appearance
  uint32_t last = 0;   // op number of its last appearance
  uint32_t width = 1;  // consecutive slots it needs (a rope's run of parts)
  // Never shares its slots with any other value: a slot the engine writes
  // when an exception enters a finally body, say.
  bool exclusive = false;
};

constexpr uint32_t no_slot = UINT32_MAX;

struct SlotPlan {
  std::vector<uint32_t> new_slot;  // per old slot; no_slot when unused
  uint32_t count = 0;              // the new number of slots
};

// Gives each used old slot a run of `width` new slots, lowest first, that no
// overlapping value holds: two values share only when one's last appearance
// comes strictly before the other's first, so an op never finds its result
// in the slot of an operand it still has to read and free. A value whose life
// strictly contains one of `barriers` (ops that run code placed elsewhere in
// op order, such as a finally body, before the value's last use) is made
// exclusive, as are those marked so.
SlotPlan share_slots(std::vector<TempLife> lives, const std::vector<uint32_t>& barriers);

}  // namespace lf::opt
