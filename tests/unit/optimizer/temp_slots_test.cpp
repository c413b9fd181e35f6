/*
 * Checks how values, each living from a first to a last op, are packed into numbered slots. Small
 * hand-made cases pin the exact slot of each value and the total; generated ones check only what
 * must hold for any plan.
 */
#include "optimizer/temp_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lf::opt::no_slot;
using lf::opt::TempLife;

// Marks the value as used; a default TempLife{} stands for an unused one, which gets no_slot.
TempLife life(uint32_t first, uint32_t last, uint32_t width = 1, bool exclusive = false) {
  return TempLife{true, first, last, width, exclusive};
}

TEST(TempSlotsTest, SharesSlotsOfValuesWhoseLivesDoNotOverlap) {
  struct Case {
    const char* name;
    std::vector<TempLife> lives;
    std::vector<uint32_t> barriers;
    std::vector<uint32_t> slots;
    uint32_t count;
  };
  // In the rope case the width-3 value takes slots 0 to 2, since slot 0 is free after op 1; the
  // value living over ops 3 to 4 overlaps it and gets slot 3, making 4 in all.
  const std::vector<Case> cases = {
      {"one after another share", {life(0, 1), life(2, 3), life(4, 5)}, {}, {0, 0, 0}, 1},
      {"nested lives do not", {life(0, 5), life(1, 2), life(3, 4)}, {}, {0, 1, 1}, 2},
      // An op reading one value and defining the next keeps them apart.
      {"meeting at one op do not", {life(0, 2), life(2, 3)}, {}, {0, 1}, 2},
      {"unused slots vanish",
       {life(0, 1), TempLife{}, life(2, 3)},
       {},
       {0, no_slot, 0},
       1},
      {"a rope takes a run", {life(0, 1), life(2, 6, 3), life(3, 4)}, {}, {0, 0, 3}, 4},
      {"an exclusive value shares with none",
       {life(0, 1, 1, true), life(2, 3), life(4, 5)},
       {},
       {1, 0, 0},
       2},
      {"a life across a barrier is exclusive",
       {life(0, 3), life(4, 5), life(6, 7)},
       {2},
       {1, 0, 0},
       2},
      {"a life ending at a barrier is not", {life(0, 2), life(3, 4)}, {2}, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    const auto plan = lf::opt::share_slots(c.lives, c.barriers);
    EXPECT_EQ(plan.new_slot, c.slots) << c.name;
    EXPECT_EQ(plan.count, c.count) << c.name;
  }
}

// No two values whose lives overlap ever share a slot, over many shapes.
TEST(TempSlotsTest, OverlappingLivesNeverShare) {
  // A fixed seed gives the same shapes on every run.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<TempLife> lives;
    const uint32_t n = 1 + next(20);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t first = next(40);
      // next(3) / 2 is 0, 0 or 1, so widths are 1 or 2.
      lives.push_back(life(first, first + next(10), 1 + next(3) / 2));
    }
    const auto plan = lf::opt::share_slots(lives, {});
    for (uint32_t a = 0; a < n; ++a) {
      for (uint32_t b = a + 1; b < n; ++b) {
        // Both ends count: lives 0 to 2 and 2 to 3 overlap at op 2.
        const bool overlap =
            !(lives[a].last < lives[b].first || lives[b].last < lives[a].first);
        // Slots 0 to 1 and slot 1 collide: 0 < 1 + 1 and 1 < 0 + 2.
        const bool share = plan.new_slot[a] < plan.new_slot[b] + lives[b].width &&
                           plan.new_slot[b] < plan.new_slot[a] + lives[a].width;
        ASSERT_FALSE(overlap && share) << "round " << round << ": " << a << ", " << b;
      }
      ASSERT_LE(plan.new_slot[a] + lives[a].width, plan.count);
    }
  }
}

}  // namespace
