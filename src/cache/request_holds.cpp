/*
 * Appends each hold to held_ and enters it in the index, storing its place so that clear needs no
 * search.
 */
#include "cache/request_holds.h"

#include <cstdint>

namespace lf {
// Inline: every first hold of an entry indexes it.
[[gnu::always_inline]] inline uint32_t RequestHolds::index_entry(
    std::vector<const CacheEntry*>& index, const CacheEntry* entry) {
  const size_t mask = index.size() - 1;
  size_t i = place_of(entry, mask);
  while (index[i] != nullptr) {
    i = (i + 1) & mask;
  }
  index[i] = entry;
  return static_cast<uint32_t>(i);
}

void RequestHolds::add(CacheEntry* entry, bool recorded) {
  // Keeps the index at most half full, so that probing meets a null: with 64 places, the 33rd
  // entry grows it.
  if (held_.size() == held_.capacity() || (held_.size() + 1) * 2 > index_.size())
      [[unlikely]] {
    add_growing(entry, recorded);
    return;
  }
  held_.push_back(Held{entry, recorded, index_entry(index_, entry)});
}

void RequestHolds::add_growing(CacheEntry* entry, bool recorded) {
  held_.push_back(Held{entry, recorded, 0});
  if (held_.size() * 2 > index_.size()) {
    grow();  // indexes every entry of held_, the new one included
    return;
  }
  held_.back().place = index_entry(index_, entry);
}

void RequestHolds::grow() {
  // Sizes stay powers of two for the mask, whose change forces every entry to be placed again.
  index_.assign(index_.empty() ? 64 : index_.size() * 2, nullptr);
  for (Held& held : held_) {
    held.place = index_entry(index_, held.entry);
  }
}

}  // namespace lf
