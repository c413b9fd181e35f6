/*
 * Answers with an empty range while the window covers a block and its margin; otherwise moves the
 * window and returns the part to map.
 */
#include "cache/prefault_window.h"

#include <algorithm>

namespace lf {

AddressRange prefault_range(PrefaultWindow* window, uintptr_t block, size_t size,
                            uintptr_t limit) {
  const uintptr_t block_end = block + size;
  // Clamping the distance, not the sum, keeps the end within limit without overflow.
  const uintptr_t needed_end =
      block_end + std::min<uintptr_t>(prefault_margin, limit - block_end);
  const uintptr_t new_end =
      block_end + std::min<uintptr_t>(prefault_ahead, limit - block_end);
  uintptr_t start = block;
  if (block >= window->start && block <= window->end) {
    if (needed_end <= window->end) {
      return AddressRange{};
    }
    start = window->end;
  } else {
    window->start = block;
  }
  window->end = new_end;
  return AddressRange{start, new_end};
}

}  // namespace lf
