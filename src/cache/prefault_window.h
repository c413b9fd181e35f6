// Which part of the segment a load from a cache file maps writable before
// reading into its block. Host-independent: addresses only, no mapping.
//
// After a restart the heap is one free block and the blocks of the files read
// one after another lie each right behind the one before. Every allocation
// also writes the header of the free rest behind the block it hands out, and
// does so before the load sees the block: a window that ended just behind
// the last block would leave the next allocation's write to fault on its own.
// So the window is kept at least `prefault_margin` bytes ahead of the last
// block and, when it is extended, reaches `prefault_ahead` bytes beyond it:
// one call maps the pages of several blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

// How far beyond a block an extended window reaches, and how much of it must
// be left behind a block for the window to stay as it is: a block of up to
// the margin that follows the last one lies in the window, and so does the
// header the allocator writes behind it.
constexpr size_t prefault_ahead = 128 * 1024;
constexpr size_t prefault_margin = 64 * 1024;

// The addresses [start, end) mapped so far by one thread's loads.
struct PrefaultWindow {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The range to map now, [start, end); empty (start == end) when the window
// already holds what a block needs.
struct AddressRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The range to map for a block [block, block + size) of a segment that ends
// at `limit` (block + size <= limit), leaving out what `window` holds, and
// moves the window over it. A block inside the window extends it from its
// end; a block elsewhere starts a new window at the block. Never reaches
// beyond `limit`.
AddressRange prefault_range(PrefaultWindow* window, uintptr_t block, size_t size,
                            uintptr_t limit);

}  // namespace lf
