#include "cache/holder_table.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_entry.h"
#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "platform/process.h"
#include "shm/allocator.h"

namespace {

using lf::CacheEntry;
using lf::HolderId;
using lf::HolderSlot;

std::set<int32_t> dead_pids;
bool alive_unless_listed(HolderId h) { return dead_pids.count(h.pid) == 0; }

// A segment of its own (hold arrays grow from its heap) with a small table
// and a few entries to hold.
class HolderTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/tmp/lanternforge.unit-holders." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 4 << 20), 0);
    arena_ = lf::cache_header->arena;
    memory_.assign(lf::holder_table_bytes(8) + 64, 0);
    table_ = lf::holder_table_init(memory_.data(), 8);
    entries_.assign(40, CacheEntry{});
    dead_pids.clear();
  }
  void TearDown() override { lf::cache_teardown(); }

  HolderSlot* claim(int32_t pid) {
    lf::DirectoryLock lock;
    return lf::claim_holder_slot(table_, HolderId{pid, 7});
  }
  // A hold recorded as a lookup records it: room made first.
  void hold(HolderSlot* slot, CacheEntry* e) {
    ASSERT_TRUE(lf::make_room_for_hold(arena_, slot));
    lf::record_hold(slot, e);
  }
  int32_t recorded(const CacheEntry* e) {
    lf::DirectoryLock lock;
    return lf::count_in(lf::recorded_holds(table_), e);
  }
  uint32_t reap() {
    lf::DirectoryLock lock;
    return lf::reap_dead_holders(table_, arena_, alive_unless_listed);
  }

  std::string name_;
  lf::ShmArena* arena_ = nullptr;
  std::vector<unsigned char> memory_;
  lf::HolderTable* table_ = nullptr;
  std::vector<CacheEntry> entries_;
};

TEST(HolderTable, SlotCountFollowsTheSegmentSizeWithinBounds) {
  EXPECT_EQ(lf::holder_slot_count_for(0), 64u);
  EXPECT_EQ(lf::holder_slot_count_for(1u << 20), 64u);
  EXPECT_EQ(lf::holder_slot_count_for(32u << 20), 512u);
  EXPECT_EQ(lf::holder_slot_count_for(0xFFFFFFFFu), 4096u);
}

TEST_F(HolderTableTest, SlotsAreClaimedUntilNoneIsFreeAndReleasedForReuse) {
  std::vector<HolderSlot*> slots;
  for (int32_t pid = 100; pid < 108; ++pid) {
    HolderSlot* slot = claim(pid);
    ASSERT_NE(slot, nullptr);
    slots.push_back(slot);
  }
  EXPECT_EQ(table_->used, 8u);
  EXPECT_EQ(claim(200), nullptr);
  // A slot given up with a hold still recorded gives the hold back.
  CacheEntry* e = &entries_[0];
  hold(slots[3], e);
  hold(slots[5], e);
  EXPECT_EQ(recorded(e), 2);
  {
    lf::DirectoryLock lock;
    lf::release_holder_slot(table_, arena_, slots[3]);
  }
  EXPECT_EQ(recorded(e), 1);
  EXPECT_EQ(claim(200), slots[3]);
  EXPECT_EQ(slots[3]->pid, 200);
  EXPECT_EQ(lf::holds_of(table_, e, HolderId{200, 7}), 0);
}

// Random holds and releases of several owners, and deaths, against a model of
// what each owner holds; the reaps give back exactly the dead owners' holds,
// and the hold arrays grow past their first size.
TEST_F(HolderTableTest, AgreesWithAModelUnderRandomOperations) {
  std::map<int32_t, HolderSlot*> owners;
  std::map<int32_t, std::multiset<CacheEntry*>> model;
  int32_t next_pid = 100;
  for (int i = 0; i < 4; ++i, ++next_pid) owners[next_pid] = claim(next_pid);
  std::mt19937 random(12345);
  for (int step = 0; step < 20000; ++step) {
    auto owner = std::next(owners.begin(), random() % owners.size());
    const int32_t pid = owner->first;
    CacheEntry* e = &entries_[random() % entries_.size()];
    const uint32_t dice = random() % 400;
    if (dice == 0) {  // the owner dies; a reap gives its holds back
      dead_pids.insert(pid);
      const uint32_t expected = static_cast<uint32_t>(model[pid].size());
      model.erase(pid);
      owners.erase(owner);
      ASSERT_EQ(reap(), expected) << step;
      owners[next_pid] = claim(next_pid);
      ASSERT_NE(owners[next_pid], nullptr);
      ++next_pid;
    } else if (dice < 220) {
      hold(owner->second, e);
      model[pid].insert(e);
    } else {
      auto& held = model[pid];
      auto it = held.find(e);
      EXPECT_EQ(lf::drop_hold(owner->second, e), it != held.end()) << step;
      if (it != held.end()) {
        held.erase(it);
      }
    }
  }
  size_t most = 0;
  for (const auto& [pid, held] : model) {
    most = std::max(most, held.size());
    for (CacheEntry* e : std::set<CacheEntry*>(held.begin(), held.end())) {
      EXPECT_EQ(lf::holds_of(table_, e, HolderId{pid, 7}), static_cast<int32_t>(held.count(e)));
    }
  }
  EXPECT_GT(most, 64u);  // the arrays grew
  // The records of every slot are what the live owners still hold.
  std::map<CacheEntry*, int32_t> per_entry;
  for (const auto& [pid, held] : model)
    for (CacheEntry* e : held) per_entry[e]++;
  for (auto& e : entries_) EXPECT_EQ(recorded(&e), per_entry[&e]);
  EXPECT_EQ(lf::arena_check(arena_), nullptr);
}

TEST_F(HolderTableTest, TheOldestReadingIsTheLowestAnnouncedGenerationAndEndsWithItsOwner) {
  HolderSlot* a = claim(100);
  HolderSlot* b = claim(101);
  EXPECT_EQ(lf::oldest_reading(table_), UINT64_MAX);
  lf::begin_reading(a, 9);
  lf::begin_reading(b, 5);
  EXPECT_EQ(lf::oldest_reading(table_), 5u);
  lf::end_reading(b);
  EXPECT_EQ(lf::oldest_reading(table_), 9u);
  // An owner that died inside a lookup stops holding frees back once reaped.
  dead_pids = {100};
  EXPECT_EQ(reap(), 0u);
  EXPECT_EQ(lf::oldest_reading(table_), UINT64_MAX);
  EXPECT_EQ(a->pid, 0);
}

TEST_F(HolderTableTest, AHoldArrayThatCannotGrowLeavesTheRecordsItHasIntact) {
  HolderSlot* slot = claim(42);
  hold(slot, &entries_[0]);
  // Exhaust the heap so that the array cannot grow past its first size.
  std::vector<void*> filler;
  for (size_t n = 1 << 20; n >= 8; n /= 2) {
    while (void* p = lf::arena_alloc(arena_, n)) filler.push_back(p);
  }
  size_t held = 1;
  while (lf::make_room_for_hold(arena_, slot)) {
    lf::record_hold(slot, &entries_[held++ % entries_.size()]);
  }
  EXPECT_EQ(held, slot->capacity);
  EXPECT_EQ(slot->hold_count, slot->capacity);
  EXPECT_EQ(recorded(&entries_[0]), 1);
  for (void* p : filler) lf::arena_free(arena_, p);
  EXPECT_TRUE(lf::make_room_for_hold(arena_, slot));
  EXPECT_EQ(recorded(&entries_[0]), 1);
  dead_pids = {42};
  EXPECT_EQ(reap(), held);
  EXPECT_EQ(recorded(&entries_[0]), 0);
}

TEST(HolderTable, AProcessIsKnownByItsIdAndItsStartTime) {
  const HolderId self = lf::current_holder();
  EXPECT_EQ(self.pid, getpid());
  EXPECT_NE(self.start_time, 0u);
  EXPECT_TRUE(lf::holder_alive(self));
  // A later process with the same id has another start time.
  EXPECT_FALSE(lf::holder_alive(HolderId{self.pid, self.start_time + 1}));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A forked child is a holder of its own.
    const HolderId mine = lf::current_holder();
    (void)!write(pipe_fds[1], &mine, sizeof mine);
    pause();
    _exit(0);
  }
  HolderId of_child{};
  ASSERT_EQ(read(pipe_fds[0], &of_child, sizeof of_child), static_cast<ssize_t>(sizeof of_child));
  EXPECT_EQ(of_child.pid, child);
  EXPECT_TRUE(lf::holder_alive(of_child));
  kill(child, SIGKILL);
  // Killed but not yet reaped: a zombie holds nothing any more.
  for (int i = 0; i < 200 && lf::platform::process_start_time(child) != 0; ++i) usleep(5000);
  EXPECT_FALSE(lf::holder_alive(of_child));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(lf::holder_alive(of_child));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(HolderTable, AHolderWhoseRecordCannotBeReadCountsAsAlive) {
  const HolderId self = lf::current_holder();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without a free descriptor the child cannot open the parent's record.
    const rlimit none{0, 0};
    char verdict = setrlimit(RLIMIT_NOFILE, &none) != 0                              ? 'e'
                   : lf::platform::read_process_start(self.pid).status !=
                           lf::platform::StartTimeRead::unknown                     ? 'r'
                   : lf::holder_alive(self)                                         ? 'a'
                                                                                    : 'd';
    (void)!write(pipe_fds[1], &verdict, 1);
    _exit(0);
  }
  char verdict = 0;
  ASSERT_EQ(read(pipe_fds[0], &verdict, 1), 1);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(verdict, 'a');
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(HolderTable, WithoutAStartTimeOnlyTheIdDecides) {
  EXPECT_TRUE(lf::holder_alive(HolderId{static_cast<int32_t>(getpid()), 0}));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(lf::holder_alive(HolderId{child, 0}));
}

}  // namespace
