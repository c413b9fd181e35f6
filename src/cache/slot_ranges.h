// Map-pointer slot numbers given back by freed blocks, kept for reuse, so
// that a server whose scripts keep changing does not make every process's
// slot table (which the engine clears at every request start) grow without
// bound. Host-independent; the record lives in the segment's root record and
// is only used under the directory's locks.
//
// A slot may be given to a new block once the block that had it is freed:
// that block's entry was held by no request, so no running request has used
// the slot for it, and every process clears its slots at request start.
#pragma once

#include <cstdint>

namespace lf {

struct SlotRange {
  uint32_t first;
  uint32_t end;  // exclusive
};

constexpr uint32_t free_slot_range_capacity = 64;

struct FreeSlotRanges {
  uint32_t count;
  SlotRange ranges[free_slot_range_capacity];  // disjoint, unordered
};

// Keeps [first, end) for reuse, merged with the ranges it touches. When the
// record is full, a range smaller than every kept one is dropped (those
// numbers are not given out again), or else the smallest kept one is.
void give_back_slots(FreeSlotRanges* free, uint32_t first, uint32_t end);

// Takes `count` consecutive numbers, all below `below`, from the smallest
// kept range that has them; returns the first, or false when none does.
bool take_slots(FreeSlotRanges* free, uint32_t count, uint32_t below, uint32_t* first);

}  // namespace lf
