// What one request holds: the published entries it took from the directory
// (each once, however often the request includes it) and the unpublished
// blocks it runs from. Process memory, reused from request to request; the
// shared record of the same holds is the holder's slot (holder_table.h).
// Host-independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lf {

struct CacheEntry;

class RequestHolds {
 public:
  struct Held {
    CacheEntry* entry;
    bool recorded;   // also in the holder's slot
    uint32_t place;  // its place in index_
  };

  // Where `entry` lies in the index, or, when the request does not hold it,
  // the free place where add_at would put it; no_place when the index is
  // empty. Inline: every hit asks.
  static constexpr size_t no_place = SIZE_MAX;
  size_t find_place(const CacheEntry* entry) const {
    if (index_.empty()) {
      return no_place;
    }
    const size_t mask = index_.size() - 1;
    size_t i = place_of(entry, mask);
    while (index_[i] != entry && index_[i] != nullptr) {
      i = (i + 1) & mask;
    }
    return i;
  }
  // Whether the request holds `entry`, given its find_place.
  bool holds_at(const CacheEntry* entry, size_t place) const {
    return place != no_place && index_[place] == entry;
  }
  bool contains(const CacheEntry* entry) const {
    return holds_at(entry, find_place(entry));
  }
  // Adds a published entry the request now holds (not held before).
  void add(CacheEntry* entry, bool recorded);
  // add, for an entry whose find_place was `place`, with the holds unchanged
  // since: the index is not searched again. Inline: every first hold of an
  // entry in a request adds it.
  void add_at(CacheEntry* entry, bool recorded, size_t place) {
    if (place == no_place || held_.size() == held_.capacity() ||
        (held_.size() + 1) * 2 > index_.size()) [[unlikely]] {
      add_growing(entry, recorded);
      return;
    }
    index_[place] = entry;
    held_.push_back(Held{entry, recorded, static_cast<uint32_t>(place)});
  }
  const std::vector<Held>& held() const { return held_; }

  // A directory generation read before any entry the request holds was
  // taken (set after each release, for the next request). An entry the
  // request holds that is retired later is retired above it, so a release
  // that finds the generation unchanged knows none of its entries waits for
  // it to be freed.
  void set_since(uint64_t generation) { since_ = generation; }
  uint64_t since() const { return since_; }

  // A block the request runs from that is in no directory: it goes when the
  // request ends (freed to the segment when it lies there).
  void add_unpublished(CacheEntry* entry) { unpublished_.push_back(entry); }
  const std::vector<CacheEntry*>& unpublished() const { return unpublished_; }

  bool empty() const { return held_.empty() && unpublished_.empty(); }
  // Every hold becomes a counted one (in no holder slot): a forked child's
  // copy of its parent's holds (see hold_for_fork, directory.h).
  void count_all() {
    for (Held& held : held_) {
      held.recorded = false;
    }
  }
  // Forgets the unpublished blocks without freeing them.
  void give_up_unpublished() { unpublished_.clear(); }
  // Forgets everything; the caller has given it back. Each entry's place is
  // known: nothing is looked for.
  void clear() {
    for (const Held& held : held_) {
      index_[held.place] = nullptr;
    }
    held_.clear();
    unpublished_.clear();
  }

 private:
  // The home place of an entry in index_ (`mask` is its size - 1).
  static size_t place_of(const CacheEntry* entry, size_t mask) {
    uint64_t x = reinterpret_cast<uintptr_t>(entry) >> 3;
    x *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(x >> 40) & mask;
  }

  // Puts `entry` in its free place of `index` and returns the place.
  static uint32_t index_entry(std::vector<const CacheEntry*>& index,
                              const CacheEntry* entry);

  // add, where held_ or index_ has to grow first. Out of line: requests
  // after the first rarely need it.
  [[gnu::noinline]] void add_growing(CacheEntry* entry, bool recorded);
  void grow();

  std::vector<Held> held_;
  uint64_t since_ = 0;
  std::vector<CacheEntry*> unpublished_;
  // Open addressing over held_'s entries; null is a free place.
  std::vector<const CacheEntry*> index_;
};

}  // namespace lf
