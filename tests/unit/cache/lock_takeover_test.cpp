// A process killed halfway through a change under the segment's lock (an
// allocation, a release, an insert, an unlink) leaves the heap or the
// directory inconsistent. The next process to take the lock over must find
// that and stop using the segment, rather than go on with it; a death at a
// point where nothing is half-changed costs nothing.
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
#include "base/process_settings.h"
#include "shm/allocator.h"

namespace {

using lf::CacheEntry;
using lf::HalfwaySite;

uint32_t script_mtime = 100;

int stat_of_scripts(const char*, lf::Stat32* out) {
  *out = lf::Stat32{0100644, 10, script_mtime};
  return 0;
}

CacheEntry* make_entry(const char* key) {
  const size_t size = lf::cache_entry_size(std::strlen(key)) + 64;
  auto* e = static_cast<CacheEntry*>(lf::arena_alloc(lf::cache_header->arena, size));
  if (e == nullptr) return nullptr;
  std::memset(e, 0, size);
  std::strcpy(e->key, key);
  e->mtime = 100;
  e->file_size = 10;
  e->reloads = 1;
  e->size = static_cast<uint32_t>(size);
  return e;
}

HalfwaySite site_to_die_at;
void die_there(HalfwaySite site) {
  if (site == site_to_die_at) raise(SIGKILL);
}

class LockTakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lf::process_settings = lf::ProcessSettings{};
    lf::directory_stat = stat_of_scripts;
    script_mtime = 100;
  }
  void TearDown() override {
    lf::directory_stat = lf::platform::stat32;
    lf::halfway_hook = nullptr;
  }

  void start_segment(const std::string& name) {
    name_ = "/tmp/lanternforge.unit-takeover." + name + "." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 1 << 20), 0);
  }

  // Runs `change` in a child that dies by SIGKILL wherever the hook says.
  template <typename Change>
  void die_in_child(Change change) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      lf::halfway_hook = die_there;
      change();
      _exit(3);  // the change never reached the site
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  std::string name_;
};

TEST_F(LockTakeoverTest, AHalfChangedSegmentIsNeverUsedAgain) {
  struct Case {
    const char* name;
    HalfwaySite site;
    void (*change)(void* prepared);
    void* (*prepare)();
  } cases[] = {
      {"allocation splitting a block", HalfwaySite::alloc_split,
       [](void*) { lf::arena_alloc(lf::cache_header->arena, 200); }, [] { return (void*)nullptr; }},
      {"release merging into the block before", HalfwaySite::free_merge,
       [](void* b) { lf::arena_free(lf::cache_header->arena, b); },
       [] {
         void* a = lf::arena_alloc(lf::cache_header->arena, 64);
         void* b = lf::arena_alloc(lf::cache_header->arena, 64);
         lf::arena_alloc(lf::cache_header->arena, 64);  // keeps b from the heap's free end
         lf::arena_free(lf::cache_header->arena, a);
         return b;
       }},
      {"insert linking an entry", HalfwaySite::insert_link,
       [](void* e) { lf::cache_insert(static_cast<CacheEntry*>(e)); },
       [] { return static_cast<void*>(make_entry("/www/new.php")); }},
      {"prune unlinking a changed script", HalfwaySite::chain_unlink,
       [](void*) {
         script_mtime = 101;
         lf::cache_prune(1000);
       },
       [] {
         lf::cache_insert(make_entry("/www/old.php"));
         return (void*)nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_segment(std::to_string(static_cast<int>(c.site)));
    void* prepared = c.prepare();
    ASSERT_EQ(lf::directory_check(), nullptr);
    site_to_die_at = c.site;
    die_in_child([&] { c.change(prepared); });

    // The next taker checks, finds the damage, and from then on nothing in
    // the segment is handed out or changed.
    EXPECT_EQ(lf::arena_alloc(lf::cache_header->arena, 64), nullptr);
    EXPECT_TRUE(lf::arena_damaged(lf::cache_header->arena));
    CacheEntry* late = reinterpret_cast<CacheEntry*>(new char[lf::cache_entry_size(20)]());
    std::strcpy(late->key, "/www/late.php");
    EXPECT_EQ(lf::cache_insert(late), 0);
    delete[] reinterpret_cast<char*>(late);
    EXPECT_FALSE(lf::DirectoryLock().held());
    lf::cache_teardown();
  }
}

TEST_F(LockTakeoverTest, ADeathWithNothingHalfChangedCostsNothing) {
  start_segment("clean");
  lf::cache_insert(make_entry("/www/kept.php"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lf::DirectoryLock lock;
    raise(SIGKILL);  // holding it, between two changes
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(lf::arena_alloc(lf::cache_header->arena, 64), nullptr);
  EXPECT_FALSE(lf::arena_damaged(lf::cache_header->arena));
  EXPECT_EQ(lf::directory_check(), nullptr);
  lf::cache_teardown();
}

}  // namespace
