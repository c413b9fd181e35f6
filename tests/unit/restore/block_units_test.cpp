/*
 * Checks the map of a block's 8-byte units, in which a unit is free, taken by a record or used by
 * strings. One test replays short written-out sequences of marks, the other compares random marks
 * with a simple model. Within a sequence the map is kept, so each answer depends on the marks
 * accepted before it.
 */
#include "restore/block_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Kind = lf::BlockUnits::Kind;

// One call of mark and the answer it must get. Offset and length are in bytes, not units, and the
// answer holds only after the marks listed before it.
struct Mark {
  size_t offset;
  size_t bytes;
  Kind kind;
  bool accepted;
};

// Each case is a sequence of marks on a fresh map of a 4 KiB block (512
// units, eight words of each kind), with the answer each must get.
TEST(BlockUnitsTest, RecordsOverlapNothingAndStringsOnlyStrings) {
  // In the first case bytes 64 to 79 are units 8 and 9. The mark at 56 with 16 bytes needs units 7
  // and 8 and is refused as a whole, so unit 7 is still free for the 8-byte mark that follows.
  const struct {
    const char* name;
    std::vector<Mark> marks;
  } cases[] = {
      {"a record's units are placed once",
       {{64, 16, Kind::record, true},
        {64, 16, Kind::record, false},
        {72, 8, Kind::string, false},
        {56, 16, Kind::record, false},
        {56, 8, Kind::record, true},
        {80, 8, Kind::record, true}}},
      {"strings share units with strings only",
       {{64, 24, Kind::string, true},
        {72, 40, Kind::string, true},
        {104, 8, Kind::record, false},
        {112, 8, Kind::record, true}}},
      {"a part unit counts whole",
       {{4, 8, Kind::record, true},  // units 0 and 1
        {12, 4, Kind::string, false},
        {16, 1, Kind::string, true}}},
      {"ranges across word boundaries",
       {{60 * 8, 11 * 8, Kind::record, true},  // units 60..70
        {64 * 8, 8, Kind::string, false},
        {70 * 8, 8, Kind::record, false},
        {59 * 8, 8, Kind::record, true},
        {71 * 8, 8, Kind::record, true},
        {100 * 8, 300 * 8, Kind::string, true},  // units 100..399, five words
        {255 * 8, 8, Kind::record, false},
        {399 * 8, 8, Kind::record, false},
        {400 * 8, 8, Kind::record, true},
        {128 * 8, 64 * 8, Kind::string, true}}},
      {"a refused mark changes nothing",
       {{100 * 8, 16, Kind::record, true},
        {90 * 8, 11 * 8, Kind::record, false},
        {90 * 8, 10 * 8, Kind::record, true}}},
      {"the last unit and beyond the block",
       {{4096 - 8, 8, Kind::record, true},
        {4096 - 8, 16, Kind::string, false},
        {4096, 1, Kind::string, false},
        {4097, 0, Kind::string, false}}},
      {"an empty range is always accepted",
       {{64, 8, Kind::record, true},
        {64, 0, Kind::record, true},
        {4096, 0, Kind::record, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lf::BlockUnits units(4096);
    ASSERT_TRUE(units.usable());
    for (size_t i = 0; i < c.marks.size(); ++i) {
      const Mark& m = c.marks[i];
      EXPECT_EQ(units.mark(m.offset, m.bytes, m.kind), m.accepted) << "mark " << i;
    }
  }
}

// Random marks of every length and alignment on blocks of several sizes
// get the answers of a map of one byte per unit.
TEST(BlockUnitsTest, RandomMarksAgreeWithAUnitByUnitModel) {
  enum : uint8_t { free_unit, record_unit, string_unit };
  std::mt19937 random(20261226);
  // 504, 512 and 520 bytes are 63, 64 and 65 units: one less than a 64-bit word of the map,
  // exactly one, and one more.
  for (size_t size : {8u, 504u, 512u, 520u, 4096u, 9000u}) {
    SCOPED_TRACE(size);
    lf::BlockUnits units(size);
    std::vector<uint8_t> model((size + 7) / 8, free_unit);
    for (int i = 0; i < 4000; ++i) {
      // The offset may equal the size; no room is left then and the mark is empty.
      const size_t offset = random() % (size + 1);
      const size_t room = size - offset;
      // About one draw in eight may reach to the end of the block; the others stay within 80
      // bytes, so that the map does not fill up at once.
      const size_t bytes =
          room == 0 ? 0
                    : random() %
                          (random() % 8 == 0 ? room + 1 : std::min<size_t>(room, 80) + 1);
      const Kind kind = random() % 3 == 0 ? Kind::record : Kind::string;
      const size_t first = offset / 8;
      // The end is rounded up, so a part unit counts whole: offset 12 with 4 bytes gives units 1
      // to 2, the end excluded. An empty range covers nothing at offset 64 but still covers unit 1
      // at offset 12.
      const size_t end = (offset + bytes + 7) / 8;
      bool expected = true;
      for (size_t u = first; u < end; ++u) {
        if (model[u] == record_unit ||
            (model[u] == string_unit && kind == Kind::record)) {
          expected = false;
        }
      }
      // The model is changed only after the whole range has passed, since a refused mark must
      // leave no trace that later answers could show.
      if (expected) {
        for (size_t u = first; u < end; ++u) {
          model[u] = kind == Kind::record ? record_unit : string_unit;
        }
      }
      ASSERT_EQ(units.mark(offset, bytes, kind), expected)
          << "mark " << i << ": " << offset << " +" << bytes;
    }
  }
}

}  // namespace
