/*
 * Hands out slots greedily in order of first appearance, as a linear scan does. Lives that cross a
 * barrier are made exclusive first, the others then take the lowest free run, and exclusive ones
 * get fresh slots at the end.
 */
#include "optimizer/temp_slots.h"

#include <algorithm>
#include <numeric>

namespace lf::opt {

SlotPlan share_slots(std::vector<TempLife> lives, const std::vector<uint32_t>& barriers) {
  SlotPlan plan;
  plan.new_slot.assign(lives.size(), no_slot);
  for (TempLife& life : lives) {
    for (uint32_t barrier : barriers) {
      if (life.used && life.first < barrier && barrier < life.last) {
        life.exclusive = true;
      }
    }
  }
  std::vector<uint32_t> order(lives.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return lives[a].first < lives[b].first;
  });

  // busy_until[n]: the last appearance of the value that holds new slot n.
  constexpr uint32_t free_slot = UINT32_MAX;
  // One end per slot is enough because values come in order of their start. Lives 0-3, 3-5 and 4-6
  // get slots 0, 1 and 0: 3 < 3 fails, 3 < 4 holds.
  std::vector<uint32_t> busy_until;
  auto is_free = [&](uint32_t n, uint32_t from) {
    return n >= busy_until.size() || busy_until[n] == free_slot || busy_until[n] < from;
  };
  for (uint32_t old : order) {
    const TempLife& life = lives[old];
    if (!life.used || life.exclusive) {
      continue;
    }
    const uint32_t width = std::max<uint32_t>(life.width, 1);
    uint32_t n = 0;
    // Slots past the end count as free, so the search stops at busy_until.size() at the latest.
    for (;; ++n) {
      uint32_t k = 0;
      while (k < width && is_free(n + k, life.first)) {
        ++k;
      }
      if (k == width) {
        break;
      }
    }
    if (busy_until.size() < n + width) {
      busy_until.resize(n + width, free_slot);
    }
    for (uint32_t k = 0; k < width; ++k) {
      busy_until[n + k] = life.last;
    }
    plan.new_slot[old] = n;
  }
  plan.count = static_cast<uint32_t>(busy_until.size());
  for (uint32_t old = 0; old < lives.size(); ++old) {
    if (lives[old].used && lives[old].exclusive) {
      plan.new_slot[old] = plan.count;
      plan.count += std::max<uint32_t>(lives[old].width, 1);
    }
  }
  return plan;
}

}  // namespace lf::opt
