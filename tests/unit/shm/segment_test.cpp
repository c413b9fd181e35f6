#include "shm/segment.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cache/cache_header.h"
#include "cache/holder_table.h"
#include "platform/shared_memory.h"
#include "platform/process.h"

namespace {

bool object_exists(const std::string& name) {
  struct stat st;
  return stat(("/dev/shm" + name).c_str(), &st) == 0;
}

// A name of our prefix that no other test or server uses.
std::string unique_name(const char* what) {
  return std::string("/tmp/lanternforge.unit-") + what + "." + std::to_string(getpid());
}

int child_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(SegmentNames, CleanSeparatorsAndDeriveTheLockName) {
  const struct {
    const char* name;
    const char* segment;
    const char* lock;
  } cases[] = {
      {"/tmp/lanternforge.apache2handler", "/_tmp_lanternforge.apache2handler",
       "/_tmp_lanternforge.apache2handler.sem"},
      {"/tmp/lanternforge.a:b\\c", "/_tmp_lanternforge.a_b_c", "/_tmp_lanternforge.a_b_c.sem"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lf::segment_object_name(c.name), c.segment);
    EXPECT_EQ(lf::lock_object_name(c.name), c.lock);
  }
  const std::string long_name(300, 'x');
  EXPECT_EQ(lf::segment_object_name(long_name.c_str()), "/" + std::string(259, 'x'));
  // The designed limit of 254 cuts the suffix off such a long name.
  EXPECT_EQ(lf::lock_object_name(long_name.c_str()), "/" + std::string(254, 'x'));
}

TEST(SegmentSize, FollowsTheSettingInMegabytesWith32BitShift) {
  EXPECT_EQ(lf::segment_size_for(0), 0u);
  EXPECT_EQ(lf::segment_size_for(16), 16u << 20);
  EXPECT_EQ(lf::segment_size_for(64 * 1048576), 0u);  // "64M": wraps to the default
  EXPECT_EQ(lf::segment_size_for(4096), 0u);
}

class SegmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (lf::current_arena() != nullptr) {
      lf::arena_destroy(lf::current_arena());
    }
    EXPECT_FALSE(object_exists(lf::segment_object_name(name_.c_str())));
    EXPECT_FALSE(object_exists(lf::lock_object_name(name_.c_str())));
  }
  std::string name_ = unique_name("segment");
};

TEST_F(SegmentTest, CreationUsesTheDefaultSizeAndOwnModeAndRefusesALiveName) {
  lf::ShmArena* arena = lf::arena_create(0, name_.c_str());
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(arena->size, 33554432u);
  EXPECT_EQ(arena->base_address, arena);
  EXPECT_EQ(arena->creator_pid, lf::platform::current_pid());
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + lf::segment_object_name(name_.c_str())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 33554432u);

  void* p = lf::arena_alloc(arena, 64);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, 64);
  const uint32_t available = arena->available;

  // Creating it again must neither succeed nor initialise the live segment.
  errno = 0;
  EXPECT_EQ(lf::arena_create(0, name_.c_str()), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(arena->available, available);
  EXPECT_EQ(static_cast<unsigned char*>(p)[63], 0x5A);
  EXPECT_EQ(lf::arena_check(arena), nullptr);
}

// A forked child has the segment mapped at the creator's address already, so
// attaching by name cannot place a second view there: it must fail and leave
// the segment as it was.
TEST_F(SegmentTest, AnOccupiedBaseMakesAttachFailWithoutHarm) {
  lf::ShmArena* arena = lf::arena_create(1 << 20, name_.c_str());
  ASSERT_NE(arena, nullptr);
  const uint32_t available = arena->available;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    _exit(lf::arena_attach(0, name_.c_str()) == nullptr ? 0 : 1);
  }
  const int status = child_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(arena->available, available);
  EXPECT_EQ(lf::arena_check(arena), nullptr);
  EXPECT_TRUE(object_exists(lf::segment_object_name(name_.c_str())));
}

// After the creator unmaps its view, another process maps the segment again at
// the creator's address and sees the same root.
TEST_F(SegmentTest, AttachPlacesTheViewAtTheCreatorsAddress) {
  lf::ShmArena* arena = lf::arena_create(1 << 20, name_.c_str());
  ASSERT_NE(arena, nullptr);
  int* shared = static_cast<int*>(lf::arena_alloc(arena, sizeof(int)));
  ASSERT_NE(shared, nullptr);
  *shared = 4711;
  lf::arena_set_root(arena, shared);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lf::platform::unmap_shared(arena, arena->size);
    void* root = lf::arena_attach(0, name_.c_str());
    const bool same_place = root == shared && lf::current_arena() == arena;
    _exit(same_place && *static_cast<int*>(root) == 4711 ? 0 : 1);
  }
  const int status = child_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int root_wait_signal = -1;  // the pipe an attaching child reports its wait on

void report_waiting_for_root() {
  if (root_wait_signal >= 0) {
    const char c = 'w';
    (void)!write(root_wait_signal, &c, 1);
    root_wait_signal = -1;  // once
  }
}

// A process that attaches while the creator still sets the segment up waits
// for the root record; one whose creator died before publishing it gets
// none, instead of the arena record in the root's place.
TEST_F(SegmentTest, AttachWaitsForThePublishedRootAndGivesUpWhenTheCreatorIsGone) {
  lf::ShmArena* arena = lf::arena_create(1 << 20, name_.c_str());
  ASSERT_NE(arena, nullptr);
  int* shared = static_cast<int*>(lf::arena_alloc(arena, sizeof(int)));
  ASSERT_NE(shared, nullptr);
  *shared = 4711;
  int waiting[2];
  ASSERT_EQ(pipe(waiting), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(waiting[0]);
    root_wait_signal = waiting[1];
    lf::root_wait_hook = report_waiting_for_root;
    lf::platform::unmap_shared(arena, arena->size);
    void* root = lf::arena_attach(0, name_.c_str());
    _exit(root == shared && *static_cast<int*>(root) == 4711 ? 0 : 1);
  }
  close(waiting[1]);
  char c = 0;
  ASSERT_EQ(read(waiting[0], &c, 1), 1);  // the child waits for the root now
  close(waiting[0]);
  lf::arena_set_root(arena, shared);
  int status = child_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Unpublished, and its creator gone: no root, at once.
  lf::arena_set_root(arena, arena);
  const int32_t creator = arena->creator_pid;
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    _exit(0);
  }
  child_status(gone);
  arena->creator_pid = gone;
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lf::platform::unmap_shared(arena, arena->size);
    _exit(lf::arena_attach(0, name_.c_str()) == nullptr && errno == EAGAIN ? 0 : 1);
  }
  status = child_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  arena->creator_pid = creator;
}

TEST_F(SegmentTest, ALockWhoseHolderWasKilledIsTakenAtOnce) {
  lf::ShmArena* arena = lf::arena_create(1 << 20, name_.c_str());
  ASSERT_NE(arena, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (lf::arena_lock(arena, 1) != 1) _exit(1);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(holder, SIGKILL);
  const int status = child_status(holder);
  EXPECT_TRUE(WIFSIGNALED(status));

  // If the lock were not robust this would block forever: the alarm ends the
  // test binary instead.
  alarm(10);
  EXPECT_EQ(lf::arena_lock(arena, 1), 1);
  EXPECT_EQ(lf::arena_unlock(arena), 1);
  EXPECT_EQ(lf::arena_lock(arena, 1), 1);  // and it stays usable
  EXPECT_EQ(lf::arena_unlock(arena), 1);
  alarm(0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(SegmentTest, ReleasingALockNotHeldIsReported) {
  lf::ShmArena* arena = lf::arena_create(1 << 20, name_.c_str());
  ASSERT_NE(arena, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(lf::arena_unlock(arena), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lanternforge: Could not release lock!\n");
}

// A segment whose creator died without tearing down is removed, with its
// lock, by the next creation of any segment of our prefix.
TEST_F(SegmentTest, CreationRemovesSegmentsOfDeadCreators) {
  const std::string stale = unique_name("stale");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    _exit(lf::arena_create(1 << 20, stale.c_str()) != nullptr ? 0 : 1);
  }
  const int status = child_status(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(object_exists(lf::segment_object_name(stale.c_str())));
  ASSERT_TRUE(object_exists(lf::lock_object_name(stale.c_str())));

  ASSERT_NE(lf::arena_create(1 << 20, name_.c_str()), nullptr);
  EXPECT_FALSE(object_exists(lf::segment_object_name(stale.c_str())));
  EXPECT_FALSE(object_exists(lf::lock_object_name(stale.c_str())));
  EXPECT_TRUE(object_exists(lf::segment_object_name(name_.c_str())));
}

// A server stopped while it sets its segment up: a SIGTERM waits for the
// set-up and then removes what it made; a SIGKILL, which cannot wait, leaves
// a segment without its creator's id, which the next creation removes by the
// id in its name.
TEST_F(SegmentTest, ASetUpStoppedHalfwayLeavesNothingBehind) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int named[2];
    ASSERT_EQ(pipe(named), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static int stop_with;
      stop_with = c.signal;
      const std::string stopped = unique_name("stopped") + ".p" + std::to_string(getpid()) + ".x";
      (void)!write(named[1], stopped.c_str(), stopped.size());
      close(named[1]);
      lf::creation_hook = [] { raise(stop_with); };
      lf::arena_create(1 << 20, stopped.c_str());
      _exit(0);  // the signal was lost
    }
    close(named[1]);
    char buffer[300] = {};
    ASSERT_GT(read(named[0], buffer, sizeof buffer - 1), 0);
    close(named[0]);
    const std::string stopped = buffer;
    const int status = child_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    if (c.signal == SIGTERM) {
      EXPECT_FALSE(object_exists(lf::segment_object_name(stopped.c_str())));
      EXPECT_FALSE(object_exists(lf::lock_object_name(stopped.c_str())));
    } else {
      ASSERT_TRUE(object_exists(lf::segment_object_name(stopped.c_str())));
      ASSERT_NE(lf::arena_create(1 << 20, name_.c_str()), nullptr);
      EXPECT_FALSE(object_exists(lf::segment_object_name(stopped.c_str())));
      lf::arena_destroy(lf::current_arena());
    }
  }
}

TEST_F(SegmentTest, CacheSetupFillsTheHeaderOnceAndAttachersFindIt) {
  ASSERT_EQ(lf::cache_setup(name_.c_str(), 1 << 20), 0);
  lf::CacheHeader* header = lf::cache_header;
  ASSERT_NE(header, nullptr);
  lf::ShmArena* arena = header->arena;
  EXPECT_EQ(arena->root, header);
  EXPECT_EQ(header->owner_pid, lf::platform::current_pid());
  EXPECT_EQ(header->memory_size, (1u << 20) - arena->first_block);
  // The header and the table of who holds which entry are allocated, the
  // table's slots on cache lines of their own, in one block behind the header.
  ASSERT_NE(header->holders, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(header->holders) % 64, 0u);
  auto* table_block = reinterpret_cast<lf::ShmBlock*>(reinterpret_cast<char*>(header) +
                                                      lf::block_of(header)->size - 8);
  EXPECT_GE(reinterpret_cast<char*>(header->holders), reinterpret_cast<char*>(table_block + 1));
  EXPECT_LE(reinterpret_cast<char*>(header->holders) +
                lf::holder_table_bytes(header->holders->slot_count),
            reinterpret_cast<char*>(table_block) + table_block->size);
  EXPECT_EQ(arena->available,
            header->memory_size - lf::block_of(header)->size - table_block->size);
  EXPECT_EQ(header->cached_count, 0u);
  EXPECT_EQ(header->removed_count, 0u);
  EXPECT_EQ(header->caching_on + header->optimizer_on + header->check_mtime_on, 3);
  EXPECT_LE(lf::platform::time32() - header->last_prune, 2u);
  for (lf::CacheEntry* bucket : header->buckets) {
    ASSERT_EQ(bucket, nullptr);
  }
  header->cached_count = 7;  // seen by an attacher below

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lf::platform::unmap_shared(arena, arena->size);
    lf::cache_header = nullptr;
    if (lf::cache_setup(name_.c_str(), 0) != 0) _exit(1);
    const bool same = lf::cache_header == header && header->cached_count == 7;
    lf::cache_teardown();  // not the owner: must leave everything in place
    _exit(same && lf::cache_header == header ? 0 : 2);
  }
  const int status = child_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_TRUE(object_exists(lf::segment_object_name(name_.c_str())));

  lf::cache_teardown();
  EXPECT_EQ(lf::cache_header, nullptr);
  EXPECT_EQ(lf::current_arena(), nullptr);
}

// Set-up tells a name held by a live segment it cannot attach (EEXIST: the
// caller then runs without a shared cache) from a segment that cannot be had.
TEST_F(SegmentTest, CacheSetupReportsWhyItFailed) {
  ASSERT_EQ(lf::cache_setup(name_.c_str(), 1 << 20), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The inherited view occupies the creator's address.
    lf::cache_header = nullptr;
    errno = 0;
    const int rc = lf::cache_setup(name_.c_str(), 1 << 20);
    _exit(rc == -1 && errno == EEXIST && lf::cache_header == nullptr ? 0 : 1);
  }
  const int status = child_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string unusable = "/tmp/lanternforge." + std::string(300, 'n');
  lf::CacheHeader* header = lf::cache_header;
  lf::cache_header = nullptr;
  errno = 0;
  EXPECT_EQ(lf::cache_setup(unusable.c_str(), 1 << 20), -1);
  EXPECT_NE(errno, EEXIST);
  EXPECT_EQ(lf::cache_header, nullptr);
  lf::cache_header = header;
  lf::cache_teardown();
}

}  // namespace
