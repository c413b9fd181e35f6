#include "cache/request_holds.h"

#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_entry.h"

namespace {

// A request that held entries holds none once cleared, however many it held
// (a few are cleared one by one, many by wiping the index), and the next
// request's holds are found again: an entry still taken for held would never
// get its use count raised by the next request. Entries are added by add
// and by add_at at the place find_place gave (the index growing between).
TEST(RequestHolds, ClearedHoldsAreForgottenAndTheNextRequestsAreFound) {
  std::vector<lf::CacheEntry> entries(300);
  lf::RequestHolds holds;
  for (size_t count : {3u, 300u, 1u, 40u, 0u, 200u}) {
    for (size_t i = 0; i < count; ++i) {
      ASSERT_FALSE(holds.contains(&entries[i])) << count << " " << i;
      if (i % 3 == 0) {
        holds.add(&entries[i], i % 2 == 0);
      } else {
        const size_t place = holds.find_place(&entries[i]);
        ASSERT_FALSE(holds.holds_at(&entries[i], place)) << count << " " << i;
        holds.add_at(&entries[i], i % 2 == 0, place);
        ASSERT_TRUE(holds.holds_at(&entries[i], holds.find_place(&entries[i])));
      }
      ASSERT_EQ(holds.held().back().entry, &entries[i]);
      ASSERT_EQ(holds.held().back().recorded, i % 2 == 0);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(holds.contains(&entries[i]), i < count) << count << " " << i;
    }
    ASSERT_EQ(holds.held().size(), count);
    holds.clear();
    EXPECT_TRUE(holds.empty());
    for (const lf::CacheEntry& entry : entries) {
      ASSERT_FALSE(holds.contains(&entry)) << count;
    }
  }
}

}  // namespace
