#include "cache/slot_ranges.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::pair<uint32_t, uint32_t>> kept(const lf::FreeSlotRanges& free) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < free.count; ++i) {
    out.emplace_back(free.ranges[i].first, free.ranges[i].end);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Given-back ranges merge with every neighbour they touch, on either side
// and across a gap they fill; empty ranges are ignored.
TEST(SlotRangesTest, GivenBackRangesMergeWithTheirNeighbours) {
  lf::FreeSlotRanges free{};
  lf::give_back_slots(&free, 10, 20);
  lf::give_back_slots(&free, 30, 40);
  lf::give_back_slots(&free, 50, 50);
  EXPECT_EQ(kept(free), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 20}, {30, 40}}));
  lf::give_back_slots(&free, 20, 30);  // fills the gap: one range
  EXPECT_EQ(kept(free), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 40}}));
  lf::give_back_slots(&free, 5, 10);
  lf::give_back_slots(&free, 40, 41);
  EXPECT_EQ(kept(free), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 41}}));
}

// A take comes from the smallest range that has enough numbers below the
// bound, from its start; a range used up disappears; nothing fits: false.
TEST(SlotRangesTest, TakesFromTheSmallestFittingRangeBelowTheBound) {
  lf::FreeSlotRanges free{};
  lf::give_back_slots(&free, 100, 200);
  lf::give_back_slots(&free, 300, 310);
  lf::give_back_slots(&free, 400, 405);
  struct Case {
    uint32_t count, below;
    bool taken;
    uint32_t first;
  } cases[] = {
      {5, 1000, true, 400},   // exactly the smallest: used up
      {4, 1000, true, 300},   // the smallest left that holds 4
      {4, 1000, true, 304},
      {4, 1000, true, 100},   // 300-310 has 2 left
      {50, 150, false, 0},    // 104-200 holds 50, but only 46 of them below 150
      {40, 150, true, 104},
      {200, 10000, false, 0},
      {2, 1000, true, 308},
  };
  for (const Case& c : cases) {
    uint32_t first = 0;
    SCOPED_TRACE(testing::Message() << c.count << " below " << c.below);
    ASSERT_EQ(lf::take_slots(&free, c.count, c.below, &first), c.taken);
    if (c.taken) {
      EXPECT_EQ(first, c.first);
    }
  }
}

// A full record keeps the larger ranges: a smaller newcomer is dropped, a
// larger one replaces the smallest kept.
TEST(SlotRangesTest, AFullRecordKeepsTheLargerRanges) {
  lf::FreeSlotRanges free{};
  for (uint32_t i = 0; i < lf::free_slot_range_capacity; ++i) {
    lf::give_back_slots(&free, i * 100, i * 100 + 10 + i);
  }
  ASSERT_EQ(free.count, lf::free_slot_range_capacity);
  lf::give_back_slots(&free, 100000, 100001);
  EXPECT_EQ(kept(free).front(), (std::pair<uint32_t, uint32_t>{0, 10}));
  lf::give_back_slots(&free, 200000, 200500);
  EXPECT_EQ(free.count, lf::free_slot_range_capacity);
  EXPECT_EQ(kept(free).front(), (std::pair<uint32_t, uint32_t>{100, 111}));
  EXPECT_EQ(kept(free).back(), (std::pair<uint32_t, uint32_t>{200000, 200500}));
}

}  // namespace
