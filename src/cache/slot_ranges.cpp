/*
 * Keeps disjoint number ranges in a fixed array. Giving back merges touching ranges before
 * storing, so no two kept ranges touch. Taking cuts numbers off the front of the best fit, leaving
 * the rest in place.
 */
#include "cache/slot_ranges.h"

namespace lf {
namespace {

void remove_at(FreeSlotRanges* free, uint32_t i) {
  // The last range fills the gap, so index i must be looked at again.
  free->ranges[i] = free->ranges[free->count - 1];
  free->count--;
}

uint32_t size_of(const SlotRange& r) { return r.end - r.first; }

}  // namespace

void give_back_slots(FreeSlotRanges* free, uint32_t first, uint32_t end) {
  if (first >= end) {
    return;
  }
  // Absorb every kept range that touches the new one; each absorption can
  // make the new range touch another, which the rescan finds.
  for (uint32_t i = 0; i < free->count;) {
    const SlotRange r = free->ranges[i];
    if (r.end == first || r.first == end) {
      first = r.first < first ? r.first : first;
      end = r.end > end ? r.end : end;
      remove_at(free, i);
      i = 0;
    } else {
      ++i;
    }
  }
  if (free->count < free_slot_range_capacity) {
    free->ranges[free->count++] = {first, end};
    return;
  }
  uint32_t smallest = 0;
  for (uint32_t i = 1; i < free->count; ++i) {
    if (size_of(free->ranges[i]) < size_of(free->ranges[smallest])) {
      smallest = i;
    }
  }
  // On a tie the kept range stays.
  if (size_of(free->ranges[smallest]) < end - first) {
    free->ranges[smallest] = {first, end};
  }
}

bool take_slots(FreeSlotRanges* free, uint32_t count, uint32_t below, uint32_t* first) {
  int best = -1;
  for (uint32_t i = 0; i < free->count; ++i) {
    const SlotRange& r = free->ranges[i];
    // Testing r.first > below first keeps the unsigned subtraction from wrapping. With below 10
    // and count 3, [8, 20) is skipped, as only 8 and 9 qualify.
    if (size_of(r) < count || r.first > below || below - r.first < count) {
      continue;
    }
    if (best < 0 || size_of(r) < size_of(free->ranges[best])) {
      best = static_cast<int>(i);
    }
  }
  if (best < 0) {
    return false;
  }
  SlotRange& r = free->ranges[best];
  *first = r.first;
  r.first += count;
  // A range used up exactly is removed, so no empty one holds a place.
  if (r.first == r.end) {
    remove_at(free, static_cast<uint32_t>(best));
  }
  return true;
}

}  // namespace lf
