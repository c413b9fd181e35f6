// The map of what each 8-byte unit of a block under check holds, which the
// block check (fixup_block.h) keeps to refuse records that overlap.
// Host-independent.
//
// A unit holds nothing, part of a record (which holds pointers, or which the
// engine reads as a whole: placed once) or part of a string (which several
// fields may name). The map has one bit per unit for records and one for
// strings, tested and set 64 units at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lf {

class BlockUnits {
 public:
  enum class Kind : uint8_t { record, string };

  // A map of a block of `size` bytes, every unit holding nothing. Allocates
  // about size/32 bytes of process memory.
  explicit BlockUnits(size_t size);

  // False when the map's memory could not be allocated (it then refuses
  // every mark).
  bool usable() const { return bits_ != nullptr; }

  // Marks the units that bytes [offset, offset + bytes) touch as holding
  // `kind`, unless one of them holds a record already, or holds a string
  // and `kind` is record: then returns false and changes nothing. The range
  // must lie in the block; an empty range is always accepted.
  // Inline: the check calls it for every record and string.
  bool mark(size_t offset, size_t bytes, Kind kind);

 private:
  struct FreeBits {
    void operator()(uint64_t* bits) const;
  };
  size_t size_;
  size_t words_;                                // of each of the two bit arrays
  std::unique_ptr<uint64_t[], FreeBits> bits_;  // the records' bits, then the strings'
};

[[gnu::always_inline]] inline bool BlockUnits::mark(size_t offset, size_t bytes, Kind kind) {
  if (bits_ == nullptr || offset > size_ || bytes > size_ - offset) {
    return false;
  }
  const size_t first = offset / 8;
  const size_t end = (offset + bytes + 7) / 8;  // units [first, end)
  if (first >= end) {
    return true;
  }
  uint64_t* records = bits_.get();
  uint64_t* strings = records + words_;
  uint64_t* own = kind == Kind::record ? records : strings;
  const size_t first_word = first / 64;
  const size_t last_word = (end - 1) / 64;
  const uint64_t head = ~uint64_t{0} << (first % 64);           // bits from `first` on
  const uint64_t tail = ~uint64_t{0} >> (63 - (end - 1) % 64);  // bits up to `end - 1`
  auto taken = [&](size_t word) {
    return records[word] | (kind == Kind::record ? strings[word] : 0);
  };
  if (first_word == last_word) {  // most records and strings
    const uint64_t mask = head & tail;
    if ((taken(first_word) & mask) != 0) {
      return false;
    }
    own[first_word] |= mask;
    return true;
  }
  if ((taken(first_word) & head) != 0 || (taken(last_word) & tail) != 0) {
    return false;
  }
  for (size_t word = first_word + 1; word < last_word; ++word) {
    if (taken(word) != 0) {
      return false;
    }
  }
  own[first_word] |= head;
  for (size_t word = first_word + 1; word < last_word; ++word) {
    own[word] = ~uint64_t{0};
  }
  own[last_word] |= tail;
  return true;
}

}  // namespace lf
