#include "cache/holder_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_entry.h"
#include "platform/process.h"

namespace {

using lf::CacheEntry;
using lf::HolderId;

// A table in ordinary memory; the operations never look at where it lives.
struct Table {
  explicit Table(uint32_t slots) : memory(lf::holder_table_bytes(slots)) {
    table = lf::holder_table_init(memory.data(), slots);
  }
  std::vector<unsigned char> memory;
  lf::HolderTable* table;
};

std::set<int32_t> dead_pids;
bool alive_unless_listed(HolderId h) { return dead_pids.count(h.pid) == 0; }

TEST(HolderTable, SlotCountFollowsTheSegmentSizeWithinBounds) {
  EXPECT_EQ(lf::holder_slot_count_for(0), 256u);
  EXPECT_EQ(lf::holder_slot_count_for(1u << 20), 256u);
  // 32 MiB / 128 = 256 KiB, room for 10922 slots of 24 bytes: 8192.
  EXPECT_EQ(lf::holder_slot_count_for(32u << 20), 8192u);
  EXPECT_EQ(lf::holder_slot_count_for(0xFFFFFFFFu), 65536u);
}

// Random holds, releases and deaths against a plain map of what each
// (entry, process) pair holds; also checks what the reaps give back.
TEST(HolderTable, AgreesWithAModelUnderRandomOperations) {
  Table t(256);
  std::vector<CacheEntry> entries(40);
  for (auto& e : entries) e.use_count = 0;
  std::map<std::pair<CacheEntry*, int32_t>, int32_t> model;
  std::mt19937 random(12345);
  dead_pids.clear();
  int32_t next_pid = 100;
  std::vector<int32_t> live = {next_pid++, next_pid++, next_pid++, next_pid++, next_pid++};
  for (int step = 0; step < 20000; ++step) {
    CacheEntry* e = &entries[random() % entries.size()];
    const int32_t pid = live[random() % live.size()];
    const HolderId h{pid, 7};
    switch (random() % 10) {
      case 0: {  // a process dies; a purge gives its holds back
        const int32_t victim = live[random() % live.size()];
        dead_pids.insert(victim);
        live.erase(std::find(live.begin(), live.end(), victim));
        live.push_back(next_pid++);
        uint32_t expected = 0;
        for (auto it = model.begin(); it != model.end();) {
          if (it->first.second == victim) {
            expected += static_cast<uint32_t>(it->second);
            it = model.erase(it);
          } else {
            ++it;
          }
        }
        ASSERT_EQ(lf::reap_dead_holders(t.table, alive_unless_listed), expected) << step;
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4: {
        e->use_count++;
        if (lf::record_hold(t.table, e, h) == 1) model[{e, pid}]++;
        break;
      }
      default: {
        auto it = model.find({e, pid});
        if (it == model.end()) break;
        e->use_count--;
        lf::drop_hold(t.table, e, h);
        if (--it->second == 0) model.erase(it);
        break;
      }
    }
    ASSERT_EQ(t.table->used, model.size()) << step;
  }
  for (const auto& [key, count] : model) {
    EXPECT_EQ(lf::holds_of(t.table, key.first, HolderId{key.second, 7}), count);
  }
  // Every use count is what the live holders still hold.
  std::map<CacheEntry*, int32_t> per_entry;
  for (const auto& [key, count] : model) per_entry[key.first] += count;
  for (auto& e : entries) EXPECT_EQ(e.use_count, per_entry[&e]);
}

TEST(HolderTable, AFullTableRecordsNothingMoreAndNeverOvercounts) {
  Table t(256);
  std::vector<CacheEntry> entries(300);
  int recorded = 0;
  for (auto& e : entries) {
    e.use_count = 1;
    recorded += lf::record_hold(t.table, &e, HolderId{42, 1});
  }
  // One slot always stays free.
  EXPECT_EQ(recorded, 255);
  EXPECT_EQ(t.table->unrecorded, 45u);
  // The dead holder's recorded holds go back; the unrecorded ones keep their
  // entries held, so nothing is freed early.
  dead_pids = {42};
  EXPECT_EQ(lf::reap_dead_holders(t.table, alive_unless_listed), 255u);
  int still_held = 0;
  for (auto& e : entries) still_held += e.use_count;
  EXPECT_EQ(still_held, 45);
  EXPECT_EQ(t.table->used, 0u);
  // Dropping a hold that was never recorded changes nothing.
  lf::drop_hold(t.table, &entries[299], HolderId{42, 1});
  EXPECT_EQ(t.table->used, 0u);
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

TEST(HolderTable, WithoutAStartTimeOnlyTheIdDecides) {
  EXPECT_TRUE(lf::holder_alive(HolderId{static_cast<int32_t>(getpid()), 0}));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(lf::holder_alive(HolderId{child, 0}));
}

}  // namespace
