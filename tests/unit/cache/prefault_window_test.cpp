#include "cache/prefault_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using lf::AddressRange;
using lf::prefault_ahead;
using lf::prefault_margin;
using lf::PrefaultWindow;

constexpr uintptr_t base = 0x10000000;  // the segment's first byte

struct Block {
  uintptr_t offset;  // from the segment's start
  size_t size;
};

// Whether [start, end) lies in the union of the ranges mapped so far.
bool covered(const std::vector<AddressRange>& mapped, uintptr_t start, uintptr_t end) {
  std::vector<AddressRange> sorted = mapped;
  std::sort(
      sorted.begin(), sorted.end(),
      [](const AddressRange& a, const AddressRange& b) { return a.start < b.start; });
  for (const AddressRange& r : sorted) {
    if (start >= end) {
      break;
    }
    if (r.start <= start && r.end > start) {
      start = r.end;
    }
  }
  return start >= end;
}

std::vector<Block> contiguous(uintptr_t first, std::vector<size_t> sizes) {
  std::vector<Block> blocks;
  for (size_t size : sizes) {
    blocks.push_back({first, size});
    first += size + 8;  // the allocator's header between two blocks
  }
  return blocks;
}

// Each case is the blocks one thread loads, in order, into a segment of
// `segment` bytes. After every block: the block is mapped; the bytes up to
// `prefault_margin` behind it (where the next block of a run and the header
// the allocator writes behind that block lie) are mapped, as far as the
// segment reaches; nothing beyond the segment is mapped; and no call maps
// bytes an earlier call of the same run mapped.
TEST(PrefaultWindowTest, KeepsTheNextBlockOfARunMapped) {
  std::vector<size_t> typical(200, 18 * 1024);
  std::vector<size_t> mixed;
  for (size_t i = 0; i < 120; ++i) {
    mixed.push_back(i % 7 == 0 ? 300 * 1024 : (i % 3 == 0 ? 40 : 6000 + 977 * i));
  }
  // A block that ends just short of the window's end, then a small one: the
  // window must have grown before the small one is handed out.
  std::vector<size_t> just_short = {prefault_ahead - 100, 200, 200};
  std::vector<Block> jumps = {
      {0, 4096},         {64 << 20, 20000}, {64 << 20 | 20008, 500},
      {1 << 20, 100000}, {1 << 16, 16},     {(1 << 20) + 100008, 8}};
  const struct {
    const char* name;
    size_t segment;
    std::vector<Block> blocks;
  } cases[] = {
      {"a run of typical blocks", 128u << 20, contiguous(4096, typical)},
      {"a run of small, typical and large blocks", 128u << 20, contiguous(64, mixed)},
      {"a block ending just short of the window", 128u << 20, contiguous(0, just_short)},
      {"a run that reaches the segment's end", 200 * 1024,
       contiguous(8, {50000, 50000, 50000, 50000 - 8 * 4})},
      {"blocks here and there", 128u << 20, jumps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uintptr_t limit = base + c.segment;
    PrefaultWindow window;
    std::vector<AddressRange> mapped;
    uintptr_t run_end = 0;  // where the last block ended
    for (const Block& b : c.blocks) {
      const uintptr_t start = base + b.offset;
      const uintptr_t end = start + b.size;
      ASSERT_LE(end, limit);
      const AddressRange r = lf::prefault_range(&window, start, b.size, limit);
      ASSERT_LE(r.start, r.end);
      if (r.end > r.start) {
        EXPECT_LE(r.end, limit);
        if (start >= run_end && start <= run_end + 8) {
          for (const AddressRange& earlier : mapped) {
            EXPECT_TRUE(r.start >= earlier.end || r.end <= earlier.start)
                << "mapped twice at offset " << r.start - base;
          }
        }
        mapped.push_back(r);
      }
      EXPECT_TRUE(covered(mapped, start, end)) << "block at offset " << b.offset;
      const uintptr_t ahead = end + std::min<uintptr_t>(prefault_margin, limit - end);
      EXPECT_TRUE(covered(mapped, end, ahead))
          << "behind the block at offset " << b.offset;
      run_end = end;
    }
  }
}

// A run of blocks is mapped in few calls: each call that extends the window
// moves its end by at least prefault_ahead - prefault_margin.
TEST(PrefaultWindowTest, MapsARunInFewCalls) {
  const std::vector<Block> blocks = contiguous(0, std::vector<size_t>(210, 17 * 1024));
  PrefaultWindow window;
  size_t calls = 0;
  for (const Block& b : blocks) {
    const AddressRange r =
        lf::prefault_range(&window, base + b.offset, b.size, base + (1u << 30));
    calls += r.end > r.start ? 1 : 0;
  }
  const uintptr_t total = blocks.back().offset + blocks.back().size;
  EXPECT_LE(calls, total / (prefault_ahead - prefault_margin) + 1);
  EXPECT_GE(calls, total / prefault_ahead);
}

}  // namespace
