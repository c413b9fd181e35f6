#include "admin/cache_admin.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cache/cache_entry.h"
#include "cache/cache_header.h"
#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "cache/entry_counters.h"
#include "cache/holder_table.h"
#include "platform/stat32.h"
#include "base/process_settings.h"
#include "shm/allocator.h"

namespace {

// The requests holding `e`, counted or recorded.
int32_t holds(const lf::CacheEntry* e) {
  lf::DirectoryLock lock;
  return lock.held() ? lf::entry_holds(e) : -1;
}

using lf::CacheEntry;

int files_never_change(const char*, lf::Stat32* out) {
  *out = lf::Stat32{0100644, 10, 100};
  return 0;
}

class CacheAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/tmp/lanternforge.unit-admin." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 4 << 20), 0);
    ASSERT_NE(lf::cache_header->holders, nullptr);
    lf::directory_stat = files_never_change;
    lf::process_settings = lf::ProcessSettings{};
  }
  void TearDown() override {
    lf::release_holds(&held_);
    EXPECT_EQ(lf::directory_check(), nullptr);
    lf::cache_teardown();
    lf::directory_stat = lf::platform::stat32;
  }

  CacheEntry* publish(const std::string& key) {
    const size_t size = lf::cache_entry_size(key.size());
    auto* e = static_cast<CacheEntry*>(lf::arena_alloc(lf::cache_header->arena, size));
    EXPECT_NE(e, nullptr);
    std::memset(e, 0, size);
    std::memcpy(e->key, key.c_str(), key.size() + 1);
    e->mtime = 100;
    e->file_size = 10;
    e->ts = 90;
    e->reloads = 1;
    e->size = static_cast<uint32_t>(size);
    EXPECT_EQ(lf::cache_insert(e), 1);
    return e;
  }

  // A hit of `key`, held by this process's "request" until TearDown.
  CacheEntry* hold(const std::string& key, lf::RequestHolds* request = nullptr) {
    int32_t reloads = 1;
    CacheEntry* e = lf::cache_lookup(request ? request : &held_, key.c_str(),
                                     lf::Stat32{0100644, 10, 100}, &reloads, 0, true);
    EXPECT_NE(e, nullptr) << key;
    return e;
  }

  // Holds `key` in a forked child that then dies without releasing it, as a
  // worker killed in the middle of a request.
  void hold_in_a_process_that_dies(const std::string& key) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int32_t reloads = 1;
      lf::RequestHolds request;
      lf::cache_lookup(&request, key.c_str(), lf::Stat32{0100644, 10, 100}, &reloads, 0, true);
      kill(getpid(), SIGKILL);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  lf::CacheHeader* header() { return lf::cache_header; }

  std::string name_;
  lf::RequestHolds held_;
};

TEST_F(CacheAdminTest, ClearFreesWhatNobodyHoldsAndKeepsHeldEntriesOnTheRemovedList) {
  publish("/www/a.php");
  CacheEntry* held = publish("/www/b.php");
  publish("/www/c.php");
  hold("/www/b.php");
  const uint32_t before = lf::arena_available(header()->arena);
  ASSERT_EQ(lf::cache_clear(), 1);
  EXPECT_EQ(header()->cached_count, 0u);
  EXPECT_EQ(header()->removed_count, 1u);
  EXPECT_EQ(header()->removed_list, held);
  EXPECT_EQ(held->removed, 1);
  EXPECT_GT(lf::arena_available(header()->arena), before);
  for (CacheEntry* bucket : header()->buckets) EXPECT_EQ(bucket, nullptr);
  EXPECT_EQ(lf::directory_check(), nullptr);
  // The holder's end frees it.
  lf::release_holds(&held_);
  EXPECT_EQ(header()->removed_count, 0u);
  EXPECT_EQ(header()->removed_list, nullptr);
}

TEST_F(CacheAdminTest, PurgeNeverFreesWhatALiveRequestHolds) {
  publish("/www/a.php");
  publish("/www/b.php");
  hold("/www/a.php");
  lf::RequestHolds ended;
  hold("/www/b.php", &ended);
  ASSERT_EQ(lf::cache_clear(), 1);
  ASSERT_EQ(header()->removed_count, 2u);
  // b's holder ends: its release frees b.
  lf::release_holds(&ended);
  ASSERT_EQ(header()->removed_count, 1u);
  const lf::PurgeResult result = lf::cache_purge();
  EXPECT_EQ(result.locked, 1);
  EXPECT_EQ(result.freed, 0u);
  EXPECT_EQ(result.kept, 1u);
  EXPECT_EQ(result.holds_given_back, 0u);
  ASSERT_NE(header()->removed_list, nullptr);
  EXPECT_STREQ(header()->removed_list->key, "/www/a.php");
  EXPECT_EQ(holds(header()->removed_list), 1);
}

TEST_F(CacheAdminTest, PurgeGivesBackTheHoldsOfADeadProcessAndFreesWhatNobodyElseHolds) {
  publish("/www/dead_only.php");
  publish("/www/shared.php");
  publish("/www/still_cached.php");
  hold_in_a_process_that_dies("/www/dead_only.php");
  hold_in_a_process_that_dies("/www/shared.php");
  hold_in_a_process_that_dies("/www/still_cached.php");
  hold("/www/shared.php");
  ASSERT_EQ(lf::cache_clear(), 1);
  ASSERT_EQ(header()->removed_count, 3u);
  // A cached entry held by a dead process, too.
  CacheEntry* fresh = publish("/www/still_cached.php");
  hold_in_a_process_that_dies("/www/still_cached.php");
  ASSERT_EQ(holds(fresh), 1);

  const uint32_t before = lf::arena_available(header()->arena);
  const lf::PurgeResult result = lf::cache_purge();
  EXPECT_EQ(result.locked, 1);
  EXPECT_EQ(result.holds_given_back, 4u);
  EXPECT_EQ(result.freed, 2u);  // dead_only and the old still_cached
  EXPECT_EQ(result.kept, 1u);   // shared: this process still holds it
  EXPECT_EQ(header()->removed_count, 1u);
  EXPECT_STREQ(header()->removed_list->key, "/www/shared.php");
  EXPECT_EQ(holds(header()->removed_list), 1);
  EXPECT_EQ(holds(fresh), 0);  // cached, now held by nobody
  EXPECT_EQ(header()->cached_count, 1u);
  EXPECT_GT(lf::arena_available(header()->arena), before);
  EXPECT_EQ(lf::directory_check(), nullptr);
}

// A request that takes an entry twice holds it once.
TEST_F(CacheAdminTest, ListingsCopyTheEntriesWithTheirOwnValues) {
  publish("/www/a.php");
  publish("/www/b.php");
  lf::RequestHolds other;
  hold("/www/a.php");
  hold("/www/a.php");
  hold("/www/a.php", &other);
  std::vector<lf::ScriptRow> cached;
  ASSERT_EQ(lf::list_cached_scripts(&cached), 1);
  ASSERT_EQ(cached.size(), 2u);
  for (const auto& row : cached) {
    EXPECT_EQ(row.mtime, 100u);
    EXPECT_EQ(row.ts, 90u);
    EXPECT_EQ(row.use_count, row.file == "/www/a.php" ? 2 : 0) << row.file;
    EXPECT_EQ(row.hits, row.file == "/www/a.php" ? 3 : 0) << row.file;
  }
  ASSERT_EQ(lf::cache_clear(), 1);
  std::vector<lf::ScriptRow> removed;
  ASSERT_EQ(lf::list_removed_scripts(&removed), 1);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].file, "/www/a.php");
  EXPECT_EQ(removed[0].use_count, 2);
  lf::release_holds(&other);
}

// A thread that holds the directory's locks (a callback run inside a critical
// section, or the crash handler after a fault inside one) does not wait for
// them again: the operations report that they could not take them and change
// nothing.
TEST_F(CacheAdminTest, WhileThisThreadHoldsTheLocksNothingIsChangedAndNothingWaits) {
  publish("/www/a.php");
  hold("/www/a.php");
  publish("/www/b.php");
  EXPECT_FALSE(lf::thread_holds_directory_locks());
  alarm(10);  // waiting for a lock this thread holds would hang here
  {
    lf::DirectoryLock lock;
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(lf::thread_holds_directory_locks());
    lf::DirectoryLock again;
    EXPECT_FALSE(again.held());
    EXPECT_EQ(lf::arena_lock(header()->arena, 1), 0);
    EXPECT_EQ(lf::cache_clear(), 0);
    EXPECT_EQ(lf::cache_purge().locked, 0);
    std::vector<lf::ScriptRow> rows;
    EXPECT_EQ(lf::list_cached_scripts(&rows), 0);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(header()->cached_count, 2u);
  }
  {
    // The allocator's self-locking forms count too.
    ASSERT_EQ(lf::arena_lock(header()->arena, 1), 1);
    EXPECT_TRUE(lf::thread_holds_directory_locks());
    lf::DirectoryLock lock;
    EXPECT_FALSE(lock.held());
    ASSERT_EQ(lf::arena_unlock(header()->arena), 1);
  }
  alarm(0);
  EXPECT_FALSE(lf::thread_holds_directory_locks());
  EXPECT_EQ(lf::cache_clear(), 1);
  EXPECT_EQ(header()->cached_count, 0u);
}

}  // namespace
