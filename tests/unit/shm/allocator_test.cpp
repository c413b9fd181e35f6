/*
 * Checks the shared-memory allocator on ordinary process memory, through its unlocked calls. Heap
 * lays an arena over a vector and lets the tests see block sizes, the free list and a copy of all
 * the memory. The fixed tests cover rounding, splitting, merging and releases that must be
 * ignored. The last one runs the arena in step with ModelHeap, a separate best-fit allocator, and
 * compares the two after each step.
 */
#include "shm/allocator.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lf::ShmArena;

// A heap over ordinary memory.
class Heap {
 public:
  // The size must be a multiple of 8, or the vector would be shorter than the size given to the
  // arena. The 64-bit elements also give the memory the alignment that the blocks need.
  explicit Heap(uint32_t size) : memory_(size / 8) {
    arena_ = lf::arena_init(memory_.data(), size);
  }
  ShmArena* arena() { return arena_; }
  // This is the offset of the caller's bytes. The block's header lies 8 bytes before them, which
  // is why the tests subtract 8 to compare with the free list.
  uint32_t offset(const void* p) const { return lf::offset_of(arena_, p); }
  uint32_t block_size(void* p) const { return lf::block_of(p)->size; }
  void* alloc(size_t n) { return lf::arena_alloc_unlocked(arena_, n); }
  void free(void* p) { lf::arena_free_unlocked(arena_, p); }

  // The free list as (offset, size), in list order.
  std::vector<std::pair<uint32_t, uint32_t>> free_list() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // Offset 0 ends the list. It is the place of the arena record itself, so no block can start
    // there.
    for (uint32_t at = arena_->free_list; at != 0; at = lf::block_at(arena_, at)->next_free) {
      out.emplace_back(at, lf::block_at(arena_, at)->size);
    }
    return out;
  }
  // A copy of all the words, headers and contents alike, so two equal snapshots show that a call
  // left nothing changed in between.
  std::vector<uint64_t> snapshot() const { return memory_; }

 private:
  std::vector<uint64_t> memory_;
  ShmArena* arena_;
};

constexpr uint32_t heap_size = 64 * 1024;

TEST(Allocator, AFreshHeapIsOneFreeBlock) {
  Heap heap(heap_size);
  ShmArena* arena = heap.arena();
  // Adding 7 and clearing the low three bits rounds up to a multiple of 8. With a record of 60
  // bytes the lock slot would be at 64, and the first block, after the slot's 4 bytes, at 72.
  const uint32_t lock_slot = (sizeof(ShmArena) + 7) & ~7u;
  const uint32_t first_block = (lock_slot + 4 + 7) & ~7u;
  EXPECT_EQ(arena->first_block, first_block);
  EXPECT_EQ(reinterpret_cast<char*>(arena->lock_slot) - reinterpret_cast<char*>(arena),
            lock_slot);
  EXPECT_EQ(arena->available, heap_size - first_block);
  // A root that points to the arena itself means that no root has been published yet.
  EXPECT_EQ(arena->root, arena);
  EXPECT_EQ(arena->base_address, arena);
  EXPECT_EQ(heap.free_list(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                  {first_block, heap_size - first_block}}));
  EXPECT_EQ(lf::arena_check(arena), nullptr);
}

TEST(Allocator, BlockSizesRoundUpToEightPlusTheHeader) {
  const struct {
    size_t request;
    uint32_t block;
  } cases[] = {{1, 16}, {7, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {1000, 1008}};
  // With a fresh heap for each case, the drop in the free total is the size of that one block,
  // header included.
  for (const auto& c : cases) {
    Heap heap(heap_size);
    const uint32_t before = heap.arena()->available;
    void* p = heap.alloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.block_size(p), c.block) << c.request;
    EXPECT_EQ(before - heap.arena()->available, c.block) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(lf::arena_check(heap.arena()), nullptr);
  }
}

TEST(Allocator, ZeroBytesAndRequestsBeyondTheFreeTotalChangeNothing) {
  Heap heap(heap_size);
  const auto before = heap.snapshot();
  EXPECT_EQ(heap.alloc(0), nullptr);
  EXPECT_EQ(heap.alloc(heap_size), nullptr);
  // Rounding this up to a multiple of 8 would wrap round to 0, and with the header the need would
  // look like 8 bytes. The request has to be refused all the same.
  EXPECT_EQ(heap.alloc(SIZE_MAX), nullptr);
  EXPECT_EQ(heap.snapshot(), before);
}

TEST(Allocator, AnExactFitIsTakenWholeAndALargerBlockIsSplit) {
  Heap heap(heap_size);
  // Lay out free blocks of 64, 48 and 48 bytes between blocks in use.
  void* a = heap.alloc(56);  // 64
  // The small blocks x, y and z stay in use, so that a, b and c cannot merge with each other or
  // with the free rest of the heap.
  void* x = heap.alloc(8);
  void* b = heap.alloc(40);  // 48
  void* y = heap.alloc(8);
  void* c = heap.alloc(40);  // 48
  void* z = heap.alloc(8);
  ASSERT_TRUE(a && x && b && y && c && z);
  heap.free(a);
  heap.free(b);
  heap.free(c);
  ASSERT_EQ(lf::arena_check(heap.arena()), nullptr);

  // A need of 40 bytes: the first 48-byte block is the best fit and is split,
  // leaving an 8-byte free block that holds only its header.
  void* p = heap.alloc(32);
  EXPECT_EQ(p, b);
  EXPECT_EQ(heap.block_size(p), 40u);
  auto list = heap.free_list();
  // The list is now a, the 8-byte rest of b, c and the rest of the heap.
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[1], std::make_pair(heap.offset(b) - 8 + 40, 8u));
  EXPECT_EQ(lf::arena_check(heap.arena()), nullptr);
  // This release merges the 40 bytes with the 8-byte rest behind them, so the next step finds the
  // free block of 48 bytes again.
  heap.free(p);

  // A need of 48 bytes: the first 48-byte block is taken whole.
  void* q = heap.alloc(40);
  EXPECT_EQ(q, b);
  EXPECT_EQ(heap.block_size(q), 48u);
  EXPECT_EQ(heap.free_list()[1].first, heap.offset(c) - 8);
  EXPECT_EQ(lf::arena_check(heap.arena()), nullptr);
}

TEST(Allocator, ReleasesMergeWithFreeNeighboursInAnyOrder) {
  // All six orders of releasing three adjacent blocks. Between them a release meets a free
  // neighbour on neither side, before it, after it, or on both sides, as the last one in 0, 2, 1
  // does.
  const int orders[][3] = {{0, 2, 1}, {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}};
  for (const auto& order : orders) {
    Heap heap(heap_size);
    void* before = heap.alloc(8);
    void* blocks[3] = {heap.alloc(24), heap.alloc(40), heap.alloc(8)};
    // This block stays in use and keeps the merged block apart from the free rest of the heap, so
    // exactly two free blocks must remain.
    void* after = heap.alloc(8);
    ASSERT_TRUE(before && after);
    const uint32_t available = heap.arena()->available;
    for (int i : order) {
      heap.free(blocks[i]);
      ASSERT_EQ(lf::arena_check(heap.arena()), nullptr);
    }
    auto list = heap.free_list();
    ASSERT_EQ(list.size(), 2u);
    // The requests of 24, 40 and 8 bytes took blocks of 32, 48 and 16, which must come back as one
    // free block of 96 bytes.
    EXPECT_EQ(list[0], std::make_pair(heap.offset(blocks[0]) - 8, 32u + 48u + 16u));
    EXPECT_EQ(heap.arena()->available, available + 32 + 48 + 16);
  }
}

TEST(Allocator, ReleasingAPointerOutsideTheHeapChangesNothing) {
  Heap heap(heap_size);
  void* p = heap.alloc(100);
  ASSERT_NE(p, nullptr);
  const auto before = heap.snapshot();
  char outside[32];
  heap.free(nullptr);
  heap.free(outside);
  heap.free(heap.arena());                                  // below the heap
  heap.free(reinterpret_cast<char*>(heap.arena()) + heap_size);  // at its end
  EXPECT_EQ(heap.snapshot(), before);
  // A header claiming a size beyond the segment's end.
  void* q = heap.alloc(16);
  const auto with_q = heap.snapshot();
  lf::block_of(q)->size = heap_size;
  heap.free(q);
  // 16 bytes and the header make 24. The true size is put back before the comparison because the
  // header is part of the snapshot.
  lf::block_of(q)->size = 24;
  EXPECT_EQ(heap.snapshot(), with_q);
  const auto list_with_q = heap.free_list();
  heap.free(q);
  EXPECT_NE(heap.free_list(), list_with_q);  // a real release does change it
  EXPECT_EQ(lf::arena_check(heap.arena()), nullptr);
}

// Releasing a block twice, whether it stands alone in the free list, was
// merged into the free block before it or took in the one after it, changes
// nothing: the free list stays a list, and the next allocation ends.
TEST(Allocator, ASecondReleaseOfABlockChangesNothing) {
  struct Case {
    const char* name;
    // The releases go from a to c. With 0b011, b is released after a and merges into it; with
    // 0b110, b is free first and takes in c.
    int released_before;  // which of a, b, c are released first (bits 0..2)
    int twice;            // which is then released again
  } cases[] = {
      {"alone between taken neighbours", 0b010, 1},
      {"merged into the free block before it", 0b011, 1},
      {"took in the free block after it", 0b110, 1},
      {"the first of three merged", 0b111, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heap heap(heap_size);
    // The fourth block is not released, so c never merges with the free rest of the heap.
    void* blocks[4];
    for (void*& p : blocks) {
      p = heap.alloc(64);
      ASSERT_NE(p, nullptr);
    }
    for (int i = 0; i < 3; ++i) {
      if (c.released_before & (1 << i)) heap.free(blocks[i]);
    }
    const auto before = heap.snapshot();
    const auto list_before = heap.free_list();
    heap.free(blocks[c.twice]);
    EXPECT_EQ(heap.snapshot(), before);
    EXPECT_EQ(heap.free_list(), list_before);
    EXPECT_EQ(lf::arena_check(heap.arena()), nullptr);
    EXPECT_NE(heap.alloc(64), nullptr);
  }
}

TEST(Allocator, TheFreeTotalIsNotTheLargestBlock) {
  Heap heap(4096);
  std::vector<void*> blocks;
  while (void* p = heap.alloc(56)) {
    blocks.push_back(p);
  }
  // Releasing every other block leaves free blocks of 64 bytes between blocks in use. The last one
  // may merge with the rest of the heap, but as no further 64 bytes fitted, that rest is at most
  // 56 and the sum at most 120.
  for (size_t i = 0; i < blocks.size(); i += 2) {
    heap.free(blocks[i]);
  }
  ASSERT_GE(heap.arena()->available, 128u);
  EXPECT_EQ(heap.alloc(120), nullptr);  // no single free block holds 128
  EXPECT_EQ(lf::arena_check(heap.arena()), nullptr);
}

// A reference model of the heap: free blocks by offset. Best fit, ties to
// the lowest address, an exact fit taken at once; merges on release.
class ModelHeap {
 public:
  // The maps go from a block's offset to its size, header included. At first everything from the
  // first block to the end is one free block.
  ModelHeap(uint32_t first, uint32_t size) : available_(size - first) {
    free_[first] = size - first;
  }
  // The offset of the block that must be handed out, or 0.
  uint32_t alloc(size_t n) {
    if (n == 0) return 0;
    const uint64_t need = ((n + 7) & ~uint64_t{7}) + 8;
    if (need > available_) return 0;
    auto best = free_.end();
    // The map is walked by rising address, and only a strictly smaller block replaces the best so
    // far, so the lowest address wins a tie.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second == need) {
        best = it;
        break;
      }
      if (it->second > need && (best == free_.end() || it->second < best->second)) best = it;
    }
    if (best == free_.end()) return 0;
    const uint32_t at = best->first;
    const uint32_t size = best->second;
    free_.erase(best);
    // The rest stays free however small it is: a need of 40 taken from a block of 48 leaves a free
    // block of 8, enough for a header only.
    if (size > need) free_[at + static_cast<uint32_t>(need)] = size - static_cast<uint32_t>(need);
    used_[at] = static_cast<uint32_t>(need);
    available_ -= static_cast<uint32_t>(need);
    return at;
  }
  void free(uint32_t at) {
    // at() throws for an offset that is not in use, so unlike the arena the model does not ignore
    // a second release.
    uint32_t size = used_.at(at);
    used_.erase(at);
    available_ += size;
    // The block behind is joined first, so that the block in front then takes in both. With free
    // blocks of 32 at 200 and of 16 at 280, releasing 48 at 232 first makes 64 and then one block
    // of 96 at 200.
    auto next = free_.lower_bound(at);
    if (next != free_.end() && at + size == next->first) {
      size += next->second;
      free_.erase(next);
    }
    auto it = free_.lower_bound(at);
    if (it != free_.begin()) {
      auto previous = std::prev(it);
      if (previous->first + previous->second == at) {
        previous->second += size;
        return;
      }
    }
    free_[at] = size;
  }
  std::vector<std::pair<uint32_t, uint32_t>> free_list() const {
    return {free_.begin(), free_.end()};
  }
  uint32_t available() const { return available_; }

 private:
  std::map<uint32_t, uint32_t> free_;
  std::map<uint32_t, uint32_t> used_;
  uint32_t available_;
};

TEST(Allocator, RandomAllocationsAndReleasesFollowTheReferenceModel) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 random(seed);
    Heap heap(256 * 1024);
    ModelHeap model(heap.arena()->first_block, 256 * 1024);
    // An allocation in use: n is the size asked for, not the block's size, and each of its n bytes
    // holds the fill value until the release.
    struct Live {
      void* p;
      size_t n;
      unsigned char fill;
    };
    std::vector<Live> live;
    for (int step = 0; step < 6000; ++step) {
      const bool allocate = live.empty() || random() % 100 < 55;
      if (allocate) {
        // A quarter of the requests go up to 8999 bytes, the others up to 299. Zero can come up
        // too, and both sides must then hand out nothing.
        const size_t n = random() % 4 == 0 ? random() % 9000 : random() % 300;
        void* p = heap.alloc(n);
        const uint32_t expected = model.alloc(n);
        // The model returns the block's offset, or 0 for a refusal, so a null pointer is turned
        // into 0 and the header's 8 bytes are taken off otherwise.
        ASSERT_EQ(p == nullptr ? 0u : heap.offset(p) - 8, expected)
            << "seed " << seed << " step " << step << " size " << n;
        if (p != nullptr) {
          const auto fill = static_cast<unsigned char>(random());
          std::memset(p, fill, n);
          live.push_back({p, n, fill});
        }
      } else {
        const size_t i = random() % live.size();
        const Live victim = live[i];
        for (size_t k = 0; k < victim.n; ++k) {
          ASSERT_EQ(static_cast<unsigned char*>(victim.p)[k], victim.fill)
              << "an allocation was overwritten; seed " << seed << " step " << step;
        }
        heap.free(victim.p);
        model.free(heap.offset(victim.p) - 8);
        // The last entry fills the gap; the order of the live allocations does not matter, as
        // victims are picked at random.
        live[i] = live.back();
        live.pop_back();
      }
      const char* broken = lf::arena_check(heap.arena());
      ASSERT_EQ(broken, nullptr) << broken << "; seed " << seed << " step " << step;
      // The model lists its blocks by rising offset, so this also requires the arena's list to be
      // in address order.
      ASSERT_EQ(heap.free_list(), model.free_list()) << "seed " << seed << " step " << step;
      ASSERT_EQ(heap.arena()->available, model.available());
    }
  }
}

}  // namespace
