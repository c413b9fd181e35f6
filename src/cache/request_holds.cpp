#include "cache/request_holds.h"

#include <cstdint>

namespace lf {
namespace {

size_t place_of(const CacheEntry* entry, size_t mask) {
  uint64_t x = reinterpret_cast<uintptr_t>(entry) >> 3;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x >> 40) & mask;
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
  held_.push_back(Held{entry, recorded});
  if (held_.size() * 2 > index_.size()) {
    grow();  // indexes every entry of held_, the new one included
    return;
  }
  const size_t mask = index_.size() - 1;
  size_t i = place_of(entry, mask);
  while (index_[i] != nullptr) {
    i = (i + 1) & mask;
  }
  index_[i] = entry;
}

void RequestHolds::grow() {
  index_.assign(index_.empty() ? 64 : index_.size() * 2, nullptr);
  const size_t mask = index_.size() - 1;
  for (const Held& held : held_) {
    size_t i = place_of(held.entry, mask);
    while (index_[i] != nullptr) {
      i = (i + 1) & mask;
    }
    index_[i] = held.entry;
  }
}

void RequestHolds::clear() {
  if (!index_.empty()) {
    const size_t mask = index_.size() - 1;
    // Newest first: every place between an entry's home and its own place
    // was taken before it and is still taken when it is cleared.
    for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
      for (size_t i = place_of(held->entry, mask); index_[i] != nullptr; i = (i + 1) & mask) {
        if (index_[i] == held->entry) {
          index_[i] = nullptr;
          break;
        }
      }
    }
  }
  held_.clear();
  unpublished_.clear();
}

}  // namespace lf
