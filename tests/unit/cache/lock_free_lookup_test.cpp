// Lock-free hits, walking or remembered, racing every way an entry leaves
// the table or is freed: re-stores of the same script, stale lookups,
// clears, prunes, purges and holders killed with SIGKILL. Readers check every block they hold for the
// contents it was published with; a block freed under a running lookup is
// soon reused by a writer, which poisons it before filling it, so the check
// fails.
//
// The same test is built a second time against a directory whose lookups do
// not announce themselves (LF_BROKEN_LOOKUP_ORDERING); ctest expects that
// build to fail, which shows that the test can see the fault it guards
// against.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "admin/cache_admin.h"
#include "cache/cache_entry.h"
#include "cache/cache_header.h"
#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "cache/entry_counters.h"
#include "base/process_settings.h"
#include "shm/allocator.h"

namespace {

using lf::CacheEntry;

constexpr int payload_words = 32;
constexpr uint32_t current_mtime = 100;

const std::vector<std::string> keys = {"/www/a.php", "/www/b.php", "/www/c.php",
                                       "/www/d.php", "/www/e.php", "/www/f.php"};

size_t payload_offset(const std::string& key) {
  return (lf::cache_entry_size(key.size()) + 7) & ~size_t{7};
}

uint64_t* payload_of(CacheEntry* e, const std::string& key) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(e) + payload_offset(key));
}

// A new block for `key`: poisoned first, as a reused block is, then filled
// with a stamp no other block has.
CacheEntry* make_block(const std::string& key, uint32_t mtime, uint64_t stamp) {
  const size_t size = payload_offset(key) + payload_words * sizeof(uint64_t);
  auto* e = static_cast<CacheEntry*>(lf::arena_alloc(lf::cache_header->arena, size));
  if (e == nullptr) return nullptr;
  std::memset(e, 0xdd, size);
  std::memset(e, 0, offsetof(CacheEntry, key));
  std::memcpy(e->key, key.c_str(), key.size() + 1);
  e->mtime = mtime;
  e->file_size = 10;
  e->reloads = 1;
  e->size = static_cast<uint32_t>(size);
  for (int i = 0; i < payload_words; ++i) payload_of(e, key)[i] = stamp;
  return e;
}

// True while `e` still holds what a writer published for `key`.
bool block_intact(CacheEntry* e, const std::string& key) {
  if (std::strcmp(e->key, key.c_str()) != 0 ||
      lf::counted_holds_of(e) +
              lf::holds_of(lf::cache_header->holders, e, lf::current_holder()) <
          1) {
    return false;
  }
  const uint64_t* payload = payload_of(e, key);
  for (int i = 1; i < payload_words; ++i) {
    if (payload[i] != payload[0]) return false;
  }
  return payload[0] != 0xdddddddddddddddd;
}

void yield_inside_the_window() { sched_yield(); }

int files_never_change(const char*, lf::Stat32* out) {
  *out = lf::Stat32{0100644, 10, current_mtime};
  return 0;
}

// Exit codes of the children.
constexpr int child_ok = 0;
constexpr int child_saw_a_freed_block = 2;
constexpr int child_idle = 3;

[[noreturn]] void reader(unsigned seed, time_t deadline) {
  lf::lookup_window_hook = yield_inside_the_window;
  std::mt19937 random(seed);
  lf::RequestHolds holds;
  std::vector<std::pair<CacheEntry*, std::string>> held;
  // Most lookups remember their entry per key, as a process does with the
  // paths it resolves, and take it again without a walk while they may.
  std::vector<lf::LookupMemo> memos(keys.size(), lf::LookupMemo{});
  long hits = 0;
  while (time(nullptr) < deadline) {
    for (int i = 0; i < 20; ++i) {
      const size_t k = random() % keys.size();
      const std::string& key = keys[k];
      int32_t reloads = 1;
      CacheEntry* e = lf::cache_lookup_hashed(
          &holds, key.c_str(), lf::directory_hash(key.c_str(), key.size()),
          lf::Stat32{0100644, 10, current_mtime}, &reloads, 0, true, nullptr,
          random() % 4 != 0 ? &memos[k] : nullptr);
      if (e == nullptr) continue;
      ++hits;
      if (!block_intact(e, key)) _exit(child_saw_a_freed_block);
      held.emplace_back(e, key);
    }
    // Still intact while held, then the request ends.
    for (auto& [e, key] : held) {
      if (!block_intact(e, key)) _exit(child_saw_a_freed_block);
    }
    held.clear();
    lf::release_holds(&holds);
  }
  _exit(hits > 0 ? child_ok : child_idle);
}

[[noreturn]] void writer(unsigned seed, time_t deadline) {
  std::mt19937 random(seed);
  uint64_t stamp = uint64_t{seed} << 32;
  long stores = 0;
  while (time(nullptr) < deadline) {
    const std::string& key = keys[random() % keys.size()];
    switch (random() % 16) {
      case 0:
        lf::cache_clear();
        break;
      case 1:
        lf::cache_purge();
        break;
      case 2:
        lf::cache_prune(static_cast<uint32_t>(time(nullptr)));  // drops the stale ones
        break;
      default: {
        // Now and then an entry the readers find stale and retire themselves.
        const uint32_t mtime = random() % 8 == 0 ? current_mtime + 1 : current_mtime;
        CacheEntry* e = make_block(key, mtime, ++stamp);
        if (e == nullptr) break;
        const int inserted = lf::cache_insert(e);
        if (inserted == 1) {
          ++stores;
        } else if (inserted == 2) {
          lf::arena_free(lf::cache_header->arena, e);  // the same version is published
        }
        break;
      }
    }
  }
  _exit(stores > 0 ? child_ok : child_idle);
}

class LockFreeLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/tmp/lanternforge.unit-lockfree." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 4 << 20), 0);
    lf::process_settings = lf::ProcessSettings{};
    lf::directory_stat = files_never_change;
  }
  void TearDown() override {
    lf::cache_teardown();
    lf::directory_stat = lf::platform::stat32;
  }
  std::string name_;
};

TEST_F(LockFreeLookupTest,
       HitsNeverUseAFreedBlockWhileEntriesAreRetiredFreedAndHoldersKilled) {
  constexpr int readers = 4;
  constexpr int writers = 2;
  constexpr int seconds = 3;
  const time_t deadline = time(nullptr) + seconds;
  std::vector<pid_t> running;
  unsigned seed = 1;
  auto start = [&](bool is_reader) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (is_reader) reader(seed, deadline);
      writer(seed, deadline);
    }
    ++seed;
    return pid;
  };
  for (int i = 0; i < writers; ++i) running.push_back(start(false));
  std::vector<pid_t> reader_pids;
  for (int i = 0; i < readers; ++i) reader_pids.push_back(start(true));

  // Holders die in the middle of their requests, and new ones take over.
  std::mt19937 random(99);
  int killed = 0;
  while (time(nullptr) < deadline - 1) {
    usleep(100000);
    const size_t victim = random() % reader_pids.size();
    kill(reader_pids[victim], SIGKILL);
    int status = 0;
    waitpid(reader_pids[victim], &status, 0);
    // A reader may have found a freed block just before the kill.
    if (WIFEXITED(status)) {
      EXPECT_NE(WEXITSTATUS(status), child_saw_a_freed_block);
    }
    ++killed;
    reader_pids[victim] = start(true);
  }
  running.insert(running.end(), reader_pids.begin(), reader_pids.end());
  for (pid_t pid : running) {
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
      if (waited > 200) {  // ten seconds past the deadline: a child hangs
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "child " << pid << " did not finish";
        break;
      }
      usleep(50000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == child_ok)
        << "child " << pid << " status " << status;
  }
  EXPECT_GT(killed, 0);

  // Every holder has ended: a purge gives back what the killed ones held,
  // wherever they were killed (their holds are their slots' records), and
  // frees every entry that waited for them.
  const lf::PurgeResult purge = lf::cache_purge();
  EXPECT_EQ(purge.locked, 1);
  EXPECT_EQ(lf::directory_check(), nullptr);
  ASSERT_EQ(lf::cache_header->holders->unrecorded, 0u);
  lf::DirectoryLock lock;
  ASSERT_TRUE(lock.held());
  for (CacheEntry* bucket : lf::cache_header->buckets) {
    for (CacheEntry* e = bucket; e != nullptr; e = e->next) {
      EXPECT_EQ(lf::entry_holds(e), 0) << e->key;
    }
  }
  EXPECT_EQ(lf::cache_header->removed_list, nullptr);
}

}  // namespace
