#include "cache/request_holds.h"

#include <cstdint>

namespace lf {
namespace {

size_t place_of(const CacheEntry* entry, size_t mask) {
  uint64_t x = reinterpret_cast<uintptr_t>(entry) >> 3;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x >> 40) & mask;
}

// Puts `entry` in its free place of `index` and returns the place. Inline:
// every first hold of an entry indexes it.
[[gnu::always_inline]] inline uint32_t index_entry(std::vector<const CacheEntry*>& index,
                                                   const CacheEntry* entry) {
  const size_t mask = index.size() - 1;
  size_t i = place_of(entry, mask);
  while (index[i] != nullptr) {
    i = (i + 1) & mask;
  }
  index[i] = entry;
  return static_cast<uint32_t>(i);
}

}  // namespace

bool RequestHolds::contains(const CacheEntry* entry) const {
  if (index_.empty()) {
    return false;
  }
  const size_t mask = index_.size() - 1;
  for (size_t i = place_of(entry, mask);; i = (i + 1) & mask) {
    if (index_[i] == entry) {
      return true;
    }
    if (index_[i] == nullptr) {
      return false;
    }
  }
}

void RequestHolds::add(CacheEntry* entry, bool recorded) {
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
  index_.assign(index_.empty() ? 64 : index_.size() * 2, nullptr);
  for (Held& held : held_) {
    held.place = index_entry(index_, held.entry);
  }
}

void RequestHolds::clear() {
  // Each entry's place is known: nothing is looked for.
  for (const Held& held : held_) {
    index_[held.place] = nullptr;
  }
  held_.clear();
  unpublished_.clear();
}

}  // namespace lf
