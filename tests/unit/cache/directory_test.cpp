#include "cache/directory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/cache_admin.h"
#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "cache/entry_counters.h"
#include "base/process_settings.h"
#include "shm/allocator.h"
#include "shm/segment.h"

namespace {

// The requests holding `e`, counted or recorded.
int32_t holds(const lf::CacheEntry* e) {
  lf::DirectoryLock lock;
  return lock.held() ? lf::entry_holds(e) : -1;
}

using lf::CacheEntry;
using lf::Stat32;

// Fake script files: path -> (mtime, size). Missing paths fail to stat.
std::map<std::string, std::pair<uint32_t, int32_t>> files;

int fake_stat(const char* path, Stat32* out) {
  auto it = files.find(path);
  if (it == files.end()) return -1;
  *out = Stat32{0100644, it->second.second, it->second.first};
  return 0;
}

Stat32 stat_of(const std::string& path) {
  Stat32 st{};
  EXPECT_EQ(fake_stat(path.c_str(), &st), 0) << path;
  return st;
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/tmp/lanternforge.unit-directory." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 4 << 20), 0);
    lf::directory_stat = fake_stat;
    lf::process_settings = lf::ProcessSettings{};
    files.clear();
  }
  void TearDown() override {
    EXPECT_EQ(lf::directory_check(), nullptr);
    lf::release_holds(&held_);
    lf::cache_teardown();
    lf::directory_stat = lf::platform::stat32;
  }

  // A published-ready entry for `key`, matching the fake file's data.
  CacheEntry* make_entry(const std::string& key, int32_t reloads = 1) {
    auto* e = static_cast<CacheEntry*>(
        lf::arena_alloc(lf::cache_header->arena, lf::cache_entry_size(key.size())));
    EXPECT_NE(e, nullptr);
    std::memset(e, 0, lf::cache_entry_size(key.size()));
    std::memcpy(e->key, key.c_str(), key.size() + 1);
    auto file = files.count(key) ? files[key] : std::make_pair(100u, 10);
    e->mtime = file.first;
    e->file_size = file.second;
    e->reloads = reloads;
    e->size = static_cast<uint32_t>(lf::cache_entry_size(key.size()));
    return e;
  }

  CacheEntry* lookup(const std::string& key, int32_t* reloads = nullptr, uint32_t ttl = 0,
                     bool thread_check = true) {
    int32_t ignored = 1;
    Stat32 st{};
    fake_stat(key.c_str(), &st);
    return lf::cache_lookup(&held_, key.c_str(), st, reloads ? reloads : &ignored, ttl,
                            thread_check);
  }

  lf::CacheHeader* header() { return lf::cache_header; }

  std::string name_;
  lf::RequestHolds held_;
};

// Two keys whose hashes share a bucket.
std::pair<std::string, std::string> colliding_keys() {
  std::map<uint32_t, std::string> by_bucket;
  for (int i = 0;; ++i) {
    std::string key = "/www/lib/file" + std::to_string(i) + ".php";
    uint32_t bucket = lf::directory_hash(key.c_str(), key.size()) & 511;
    auto [it, fresh] = by_bucket.emplace(bucket, key);
    if (!fresh) return {it->second, key};
  }
}

TEST(DirectoryHash, IsThe32BitDjbx33aOfSignedChars) {
  EXPECT_EQ(lf::directory_hash("", 0), 5381u);
  EXPECT_EQ(lf::directory_hash("a", 1), 5381u * 33 + 'a');
  EXPECT_EQ(lf::directory_hash("ab", 2), (5381u * 33 + 'a') * 33 + 'b');
  // Every length of a path with bytes above 0x7f, against the byte-wise
  // definition: wraps in 32 bits, bytes as signed chars (as the engine's
  // string hash takes them, whose low 32 bits this must be).
  const std::string path = "/var/www/html/\xc3\xa9t\xc3\xa9/index.php";
  for (size_t n = 0; n <= path.size(); ++n) {
    uint32_t h = 5381;
    for (size_t i = 0; i < n; ++i)
      h = h * 33 + static_cast<uint32_t>(static_cast<signed char>(path[i]));
    EXPECT_EQ(lf::directory_hash(path.c_str(), n), h) << n;
  }
}

TEST_F(DirectoryTest, KeysSharingABucketAreBothFoundNewestFirst) {
  auto [first, second] = colliding_keys();
  files[first] = {100, 10};
  files[second] = {100, 10};
  CacheEntry* a = make_entry(first);
  CacheEntry* b = make_entry(second);
  ASSERT_EQ(lf::cache_insert(a), 1);
  ASSERT_EQ(lf::cache_insert(b), 1);
  EXPECT_EQ(header()->buckets[a->hash & 511], b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(lookup(first), a);
  EXPECT_EQ(lookup(second), b);
  EXPECT_EQ(lookup("/www/absent.php"), nullptr);
  EXPECT_EQ(header()->cached_count, 2u);
  EXPECT_EQ(lf::hits_of(a), 1);
  EXPECT_EQ(holds(a), 1);
}

TEST_F(DirectoryTest, KeysOfOneHashAreToldApartByTheirCharacters) {
  // One hash for keys of one length ("Ez" and "FY" hash alike) and for keys
  // of two lengths.
  const std::pair<std::string, std::string> pairs[] = {
      {"/www/Ez.php", "/www/FY.php"}, {"/www/ntycmqei.php", "/www/dceiryboy.php"}};
  for (const auto& [first, second] : pairs) {
    files[first] = {100, 10};
    files[second] = {100, 10};
    ASSERT_EQ(lf::directory_hash(first.c_str(), first.size()),
              lf::directory_hash(second.c_str(), second.size()));
    CacheEntry* a = make_entry(first);
    ASSERT_EQ(lf::cache_insert(a), 1);
    EXPECT_EQ(lookup(second), nullptr) << second;
    CacheEntry* b = make_entry(second);
    ASSERT_EQ(lf::cache_insert(b), 1);
    EXPECT_FALSE(a->removed) << first;  // not taken for an older entry of b's key
    EXPECT_EQ(lookup(first), a) << first;
    EXPECT_EQ(lookup(second), b) << second;
  }
}

TEST_F(DirectoryTest, AStaleEntryHeldByAnotherRequestWaitsOnTheRemovedList) {
  // The file changes in its time or in its size.
  const std::pair<uint32_t, int32_t> changes[] = {{101, 10}, {100, 11}};
  int round = 0;
  for (auto changed : changes) {
    const std::string key = "/www/a" + std::to_string(round++) + ".php";
    SCOPED_TRACE(key);
    files[key] = {100, 10};
    CacheEntry* e = make_entry(key, 3);
    ASSERT_EQ(lf::cache_insert(e), 1);
    lf::RequestHolds other_request;
    int32_t unused = 1;
    ASSERT_EQ(
        lf::cache_lookup(&other_request, key.c_str(), stat_of(key), &unused, 0, true), e);
    const uint32_t available = header()->arena->available;
    const uint32_t block_size = lf::block_of(e)->size;

    files[key] = changed;
    int32_t reloads = 1;
    EXPECT_EQ(lookup(key, &reloads), nullptr);
    EXPECT_EQ(reloads, 4);
    EXPECT_EQ(header()->cached_count, 0u);
    EXPECT_EQ(header()->removed_count, 1u);
    EXPECT_EQ(e->removed, 1);
    EXPECT_EQ(header()->removed_list, e);
    EXPECT_EQ(header()->arena->available, available);  // still allocated

    lf::release_holds(&other_request);
    EXPECT_TRUE(other_request.empty());
    EXPECT_EQ(header()->removed_count, 0u);
    EXPECT_EQ(header()->removed_list, nullptr);
    EXPECT_EQ(header()->arena->available, available + block_size);
  }
}

TEST_F(DirectoryTest, AStaleEntryNobodyHoldsIsFreedAtOnce) {
  const std::string key = "/www/a.php";
  files[key] = {100, 10};
  CacheEntry* e = make_entry(key);
  ASSERT_EQ(lf::cache_insert(e), 1);
  const uint32_t available = header()->arena->available;
  files[key] = {200, 10};
  int32_t reloads = 1;
  EXPECT_EQ(lookup(key, &reloads), nullptr);
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(header()->removed_count, 0u);
  EXPECT_GT(header()->arena->available, available);
}

TEST_F(DirectoryTest, WithEitherCheckSwitchOffAChangedFileIsServed) {
  const struct {
    bool thread_switch;
    uint8_t shared_switch;
  } cases[] = {{false, 1}, {true, 0}, {false, 0}};
  for (const auto& c : cases) {
    const std::string key = "/www/s" + std::to_string(c.thread_switch) +
                            std::to_string(c.shared_switch) + ".php";
    files[key] = {100, 10};
    CacheEntry* e = make_entry(key);
    ASSERT_EQ(lf::cache_insert(e), 1);
    files[key] = {999, 99};
    header()->check_mtime_on = c.shared_switch;
    EXPECT_EQ(lookup(key, nullptr, 0, c.thread_switch), e);
    header()->check_mtime_on = 1;
  }
}

// What the caller learns of the entry it is given: only with both switches
// on was it compared with the stat (the permission check then trusts its
// remembered verdict for that version without comparing again).
TEST_F(DirectoryTest, AHitSaysWhetherItsEntryWasComparedWithTheStat) {
  const struct {
    bool thread_switch;
    uint8_t shared_switch;
    bool file_changed;
    bool checked;
  } cases[] = {{true, 1, false, true},
               {false, 1, true, false},
               {true, 0, true, false},
               {false, 0, false, false}};
  for (const auto& c : cases) {
    const std::string key = "/www/v" + std::to_string(c.thread_switch) +
                            std::to_string(c.shared_switch) + ".php";
    SCOPED_TRACE(key);
    files[key] = {100, 10};
    CacheEntry* e = make_entry(key);
    ASSERT_EQ(lf::cache_insert(e), 1);
    if (c.file_changed) {
      files[key] = {999, 99};
    }
    header()->check_mtime_on = c.shared_switch;
    const Stat32 st = stat_of(key);
    int32_t reloads = 1;
    bool checked = !c.checked;
    EXPECT_EQ(lf::cache_lookup_hashed(&held_, key.c_str(),
                                      lf::directory_hash(key.c_str(), key.size()), st,
                                      &reloads, 0, c.thread_switch, &checked),
              e);
    EXPECT_EQ(checked, c.checked);
    header()->check_mtime_on = 1;
  }
}

TEST_F(DirectoryTest, InsertingAPresentKeyRetiresTheOlderAndSumsReloads) {
  const std::string key = "/www/a.php";
  auto [other, collider] = colliding_keys();
  files[key] = {100, 10};
  files[collider] = {100, 10};
  for (bool older_held : {false, true}) {
    SCOPED_TRACE(older_held);
    CacheEntry* older = make_entry(key, 2);
    ASSERT_EQ(lf::cache_insert(older), 1);
    if (older_held) {
      ASSERT_EQ(lookup(key), older);
    }
    files[key] = {200, 10};  // the file changed: the newer entry is of its new version
    CacheEntry* newer = make_entry(key, 1);
    ASSERT_EQ(lf::cache_insert(newer), 1);
    EXPECT_EQ(newer->reloads, 3);
    EXPECT_EQ(header()->cached_count, 1u);
    EXPECT_EQ(lookup(key), newer);
    EXPECT_EQ(header()->removed_count, older_held ? 1u : 0u);
    lf::release_holds(&held_);
    EXPECT_EQ(header()->removed_count, 0u);
    // Leave the table empty for the next round.
    files[key] = {1, 1};
    lf::cache_prune(0);
    files[key] = {100, 10};
    ASSERT_EQ(header()->cached_count, 0u);
  }
}

// A remembered lookup takes its entry without walking the chain for as
// long as no entry has left the table, and walks again once one has: a
// newer version stored, a stale entry retired, a clear.
TEST_F(DirectoryTest, ARememberedLookupHoldsOnlyWhileNoEntryLeftTheTable) {
  const std::string key = "/www/memo.php";
  const std::string other_key = "/www/other.php";
  files[key] = {100, 10};
  files[other_key] = {100, 10};
  auto remembered = [&](lf::LookupMemo* memo) {
    int32_t reloads = 1;
    return lf::cache_lookup_hashed(&held_, key.c_str(), lf::directory_hash(key.c_str(), key.size()),
                                   stat_of(key), &reloads, 0, true, nullptr, memo);
  };
  CacheEntry* first = make_entry(key);
  ASSERT_EQ(lf::cache_insert(first), 1);
  CacheEntry* other = make_entry(other_key);
  ASSERT_EQ(lf::cache_insert(other), 1);
  lf::LookupMemo memo{};
  ASSERT_EQ(remembered(&memo), first);
  EXPECT_EQ(memo.entry, first);
  EXPECT_EQ(memo.generation, header()->generation);
  // Trusted as it stands: an entry the memo names is taken as the key's
  // (which is why it may name no other than the one a walk found).
  lf::LookupMemo planted = memo;
  planted.entry = other;
  EXPECT_EQ(remembered(&planted), other);
  EXPECT_EQ(remembered(&memo), first);

  files[key] = {200, 10};  // a newer version replaces the entry
  CacheEntry* second = make_entry(key);
  ASSERT_EQ(lf::cache_insert(second), 1);
  EXPECT_EQ(remembered(&memo), second);
  EXPECT_EQ(memo.entry, second);

  files[key] = {300, 10};  // the file changed: the lookup retires the entry
  EXPECT_EQ(remembered(&memo), nullptr);
  files[key] = {200, 10};
  EXPECT_EQ(remembered(&memo), nullptr);  // gone from the table

  CacheEntry* third = make_entry(key);
  ASSERT_EQ(lf::cache_insert(third), 1);
  EXPECT_EQ(remembered(&memo), third);
  lf::release_holds(&held_);
  ASSERT_EQ(lf::cache_clear(), 1);
  EXPECT_EQ(remembered(&memo), nullptr);
  EXPECT_EQ(memo.entry, nullptr);
}

// Workers that compiled the same new script at once: the first store
// publishes, the others find the same version of the file and keep it.
TEST_F(DirectoryTest, InsertingTheSameVersionKeepsThePublishedEntry) {
  const std::string key = "/www/a.php";
  files[key] = {100, 10};
  CacheEntry* first = make_entry(key);
  first->layout = 7;
  ASSERT_EQ(lf::cache_insert(first), 1);
  EXPECT_TRUE(lf::cache_has_version(key.c_str(), stat_of(key), 7));
  EXPECT_FALSE(
      lf::cache_has_version(key.c_str(), stat_of(key), 8));  // another build's block
  CacheEntry* second = make_entry(key);
  second->layout = 7;
  EXPECT_EQ(lf::cache_insert(second), 2);
  EXPECT_EQ(header()->cached_count, 1u);
  EXPECT_EQ(header()->removed_count, 0u);
  EXPECT_EQ(lookup(key), first);
  EXPECT_EQ(first->reloads, 1);
  lf::arena_free(lf::cache_header->arena, second);  // still the caller's
  // Another build's block of the same version replaces it.
  CacheEntry* other_build = make_entry(key);
  other_build->layout = 8;
  EXPECT_EQ(lf::cache_insert(other_build), 1);
  files[key] = {101, 10};
  EXPECT_FALSE(lf::cache_has_version(key.c_str(), stat_of(key), 8));
}

TEST_F(DirectoryTest, AHitRenewsTheTtl) {
  const std::string key = "/www/a.php";
  files[key] = {100, 10};
  ASSERT_EQ(lf::cache_insert(make_entry(key)), 1);
  const struct {
    int32_t shm_ttl;
    uint32_t expected;
  } cases[] = {{0, 0}, {300, 1000300}, {1, 1000001}};
  for (const auto& c : cases) {
    lf::process_settings.shm_ttl = c.shm_ttl;
    CacheEntry* e = lookup(key, nullptr, lf::entry_ttl(1000000));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ttl, c.expected) << c.shm_ttl;
  }
}

TEST_F(DirectoryTest, PruneRemovesExpiredAndChangedEntriesButKeepsHeldExpiredOnes) {
  struct Case {
    const char* key;
    uint32_t ttl;  // 0: never expires
    bool held;
    const char* file;     // "same", "changed" or "gone"
    const char* outcome;  // "kept", "freed" or "removed list"
  };
  const Case cases[] = {
      {"/www/fresh.php", 0, false, "same", "kept"},
      {"/www/changed.php", 0, false, "changed", "freed"},
      {"/www/gone.php", 0, false, "gone", "freed"},
      {"/www/expired.php", 50, false, "same", "freed"},
      {"/www/not-yet.php", 500, false, "same", "kept"},
      {"/www/held-expired.php", 50, true, "same", "kept"},
      {"/www/held-expired-changed.php", 50, true, "changed", "removed list"},
      {"/www/held-changed.php", 0, true, "changed", "removed list"},
  };
  std::map<std::string, CacheEntry*> entries;
  for (const Case& c : cases) {
    files[c.key] = {100, 10};
    CacheEntry* e = make_entry(c.key);
    e->ttl = c.ttl;
    ASSERT_EQ(lf::cache_insert(e), 1);
    if (c.held) {
      ASSERT_EQ(lookup(c.key, nullptr, c.ttl), e);
    }
    entries[c.key] = e;
  }
  for (const Case& c : cases) {
    if (std::strcmp(c.file, "changed") == 0) files[c.key] = {101, 10};
    if (std::strcmp(c.file, "gone") == 0) files.erase(c.key);
  }
  lf::cache_prune(100);
  EXPECT_EQ(header()->last_prune, 100u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CacheEntry* e = entries[c.key];
    bool in_table = false;
    for (CacheEntry* x = header()->buckets[e->hash & 511]; x; x = x->next)
      in_table |= x == e;
    bool on_removed = false;
    for (CacheEntry* x = header()->removed_list; x; x = x->removed_next)
      on_removed |= x == e;
    const std::string outcome = in_table ? "kept" : on_removed ? "removed list" : "freed";
    EXPECT_EQ(outcome, c.outcome);
  }
  EXPECT_EQ(header()->cached_count, 3u);
  EXPECT_EQ(header()->removed_count, 2u);
}

// The prune stats files with the directory's locks released; an entry
// replaced meanwhile (a store of the file's new version) is left alone.
std::vector<std::string> stats_under_lock;
std::function<void(const char*)> while_stat;

int stat_watching_locks(const char* path, Stat32* out) {
  if (lf::thread_holds_directory_locks()) {
    stats_under_lock.push_back(path);
  }
  if (while_stat) {
    while_stat(path);
  }
  return fake_stat(path, out);
}

TEST_F(DirectoryTest, PruneExaminesFilesWithTheLocksReleased) {
  const std::string kept = "/www/kept.php", replaced = "/www/replaced.php";
  files[kept] = {100, 10};
  files[replaced] = {100, 10};
  ASSERT_EQ(lf::cache_insert(make_entry(kept)), 1);
  CacheEntry* old_version = make_entry(replaced);
  ASSERT_EQ(lf::cache_insert(old_version), 1);
  files[replaced] = {101, 10};
  CacheEntry* new_version = nullptr;
  stats_under_lock.clear();
  while_stat = [&](const char* path) {
    if (path == replaced && new_version == nullptr) {
      new_version = make_entry(replaced);
      ASSERT_EQ(lf::cache_insert(new_version), 1);
    }
  };
  lf::directory_stat = stat_watching_locks;
  lf::cache_prune(100);
  lf::directory_stat = fake_stat;
  while_stat = nullptr;
  EXPECT_EQ(stats_under_lock, std::vector<std::string>{});
  ASSERT_NE(new_version, nullptr);
  EXPECT_EQ(header()->cached_count, 2u);
  EXPECT_NE(lookup(kept), nullptr);
  EXPECT_EQ(lookup(replaced), new_version);
}

TEST_F(DirectoryTest, AllocWithPrunePrunesOnlyWhenThePeriodHasPassed) {
  const struct {
    int32_t period;
    uint32_t since_last_prune;
    bool prunes;
  } cases[] = {{60, 60, false}, {60, 61, true}, {0, 1000, false}, {-5, 1000, false}};
  const uint32_t request_time = 2000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_last_prune);
    lf::process_settings.shm_prune_period = c.period;
    const std::string key = "/www/gone.php";
    files.erase(key);
    ASSERT_EQ(lf::cache_insert(make_entry(key)),
              1);  // its file is gone: a prune drops it
    header()->last_prune = request_time - c.since_last_prune;
    void* block = lf::cache_alloc_with_prune(64, request_time);
    EXPECT_EQ(block != nullptr, c.prunes);
    EXPECT_EQ(header()->last_prune,
              c.prunes ? request_time : request_time - c.since_last_prune);
    EXPECT_EQ(header()->cached_count, c.prunes ? 0u : 1u);
    lf::arena_free(header()->arena, block);
    lf::cache_prune(0);
  }
}

// Releasing an empty list must not wait for the lock: another process holds
// it here for the whole test.
TEST_F(DirectoryTest, ARequestThatHeldNothingTakesNoLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    lf::arena_lock(header()->arena, 1);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  alarm(10);  // a release that waited for the lock would hang here
  lf::RequestHolds nothing;
  lf::release_holds(&nothing);
  alarm(0);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// The crash handler's give-back lowers the request's use counts with atomic
// operations only: it returns while another thread of this process holds
// cache_mutex, or another process the cross-process lock. The removed entry
// it was the last to hold is freed by the next DirectoryLock taken.
TEST_F(DirectoryTest, GivingBackForTheCrashHandlerWaitsForNoLock) {
  struct Case {
    const char* name;
    bool other_process;
  };
  const Case cases[] = {{"another thread holds cache_mutex", false},
                        {"another process holds the cross-process lock", true}};
  ASSERT_NE(lf::cache_mutex, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "/www/given_back.php";
    files[key] = {100, 10};
    CacheEntry* e = make_entry(key);
    ASSERT_EQ(lf::cache_insert(e), 1);
    ASSERT_EQ(lookup(key), e);
    // An entry of the file's next version retires e, which the request holds.
    files[key] = {101, 10};
    ASSERT_EQ(lf::cache_insert(make_entry(key)), 1);
    ASSERT_EQ(header()->removed_list, e);
    const uint32_t available = header()->arena->available;
    const uint32_t block_size = lf::block_of(e)->size;

    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    auto hold_until_told = [&](auto take, auto let_go) {
      take();
      char byte = 'x';
      (void)!write(ready[1], &byte, 1);
      (void)!read(go[0], &byte, 1);
      let_go();
    };
    pid_t child = -1;
    std::thread thread;
    if (c.other_process) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        hold_until_told([&] { lf::arena_lock(header()->arena, 1); },
                        [&] { lf::arena_unlock(header()->arena); });
        _exit(0);
      }
    } else {
      thread = std::thread(
          hold_until_told, [] { lf::cache_mutex->lock(); },
          [] { lf::cache_mutex->unlock(); });
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    alarm(10);  // a give-back that waited for the lock would end the test binary here
    lf::give_back_holds(&held_);
    alarm(0);
    EXPECT_TRUE(held_.empty());
    // Read without the lock, which the other holder has.
    EXPECT_EQ(lf::counted_holds_of(e), 0);
    EXPECT_EQ(lf::holds_of(header()->holders, e, lf::current_holder()), 0);
    EXPECT_EQ(header()->removed_list, e);  // nobody freed it yet
    EXPECT_EQ(header()->arena->available, available);

    ASSERT_EQ(write(go[1], &byte, 1), 1);
    if (c.other_process) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      thread.join();
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
      close(fd);
    }
    {
      lf::DirectoryLock lock(0);
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(header()->removed_count, 0u);
      EXPECT_EQ(header()->arena->available, available + block_size);
    }
  }
}

// Several processes insert, look up, hold, release and prune the same few
// keys at once; afterwards the directory and the heap are sound.
TEST_F(DirectoryTest, ConcurrentProcessesKeepTheDirectorySound) {
  const std::vector<std::string> keys = {"/www/a.php", "/www/b.php", "/www/c.php",
                                         "/www/d.php"};
  constexpr int workers = 4;
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::mt19937 random(static_cast<unsigned>(w) * 7919u + 1);
      const auto deadline = time(nullptr) + 3;
      long operations = 0;
      while (time(nullptr) < deadline) {
        // Each worker sees files change now and then: stale lookups follow.
        for (const auto& key : keys) files[key] = {100u + random() % 2, 10};
        for (int i = 0; i < 50; ++i, ++operations) {
          const std::string& key = keys[random() % keys.size()];
          switch (random() % 8) {
            case 0:
            case 1:
              if (CacheEntry* e = make_entry(key); e != nullptr) {
                const int inserted = lf::cache_insert(e);
                if (inserted == 2) {
                  lf::arena_free(header()->arena,
                                 e);  // that version is in the table already
                } else if (inserted != 1) {
                  _exit(3);
                }
              }
              break;
            case 7:
              if (random() % 8 == 0)
                lf::cache_prune(static_cast<uint32_t>(time(nullptr)));
              break;
            default:
              lookup(key);
              break;
          }
        }
        lf::release_holds(&held_);  // the end of a "request"
      }
      _exit(operations > 0 ? 0 : 4);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(lf::directory_check(), nullptr);
  // Every holder released: nothing is held, and once no lookup runs any more
  // nothing waits on the removed list (a release that met a running lookup
  // leaves its entry to the next sweep).
  {
    lf::DirectoryLock lock;
    ASSERT_TRUE(lock.held());
    lf::free_retired_entries();
  }
  EXPECT_EQ(header()->removed_count, 0u);
  for (CacheEntry* bucket : header()->buckets) {
    for (CacheEntry* e = bucket; e; e = e->next)
      EXPECT_EQ(holds(e), 0) << e->key;
  }
  EXPECT_GE(header()->cached_count, 1u);
  EXPECT_LE(header()->cached_count, keys.size());
}

}  // namespace
