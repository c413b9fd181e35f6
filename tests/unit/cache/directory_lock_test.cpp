// The "this thread holds the lock" flags, as a signal handler on the thread
// (the crash handler) sees them. They must already say "held" while the
// thread waits for a lock, so that no moment lies between taking the lock
// and saying so.
#include "cache/directory_lock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cache/cache_header.h"
#include "shm/allocator.h"

namespace {

// What the handler of SIGUSR1 found: -1 before it ran, else whether the
// thread it ran on held the directory's locks.
std::atomic<int> seen_in_handler{-1};

void note_flags(int) {
  seen_in_handler.store(lf::thread_holds_directory_locks() ? 1 : 0);
}

// Waits (boundedly) until `done` holds, polling every millisecond.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether thread `tid` of this process sleeps in a futex wait, as
// /proc/self/task/<tid>/syscall shows: its first field is the call's number.
bool waits_in_futex(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  std::getline(file, line);
  return line.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

class DirectoryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/tmp/lanternforge.unit-directory-lock." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 1 << 20), 0);
    ASSERT_NE(lf::cache_mutex, nullptr);
    struct sigaction action {};
    action.sa_handler = note_flags;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved_), 0);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &saved_, nullptr);
    lf::cache_teardown();
  }

  std::string name_;
  struct sigaction saved_ {};
};

// A thread waits for one of the locks while another thread holds it; a
// signal on the waiting thread finds the flags set. Then it gets the lock,
// and once it has let go the flags are clear.
TEST_F(DirectoryLockTest, AThreadWaitingForALockCountsAsHoldingIt) {
  struct Case {
    const char* name;
    std::function<void()> hold;     // by the other thread
    std::function<void()> let_go;   // by the other thread
    std::function<void()> take;     // by the waiting thread; waits
    std::function<void()> release;  // by the waiting thread
  };
  std::optional<lf::DirectoryLock> directory_lock;
  const Case cases[] = {
      {"cache_mutex, through a DirectoryLock", [] { lf::cache_mutex->lock(); },
       [] { lf::cache_mutex->unlock(); },
       [&] {
         directory_lock.emplace();
         EXPECT_TRUE(directory_lock->held());
       },
       [&] { directory_lock.reset(); }},
      {"the cross-process lock, as the allocator takes it",
       [] { ASSERT_EQ(lf::arena_lock(lf::cache_header->arena, 1), 1); },
       [] { ASSERT_EQ(lf::arena_unlock(lf::cache_header->arena), 1); },
       [] { EXPECT_EQ(lf::arena_lock(lf::cache_header->arena, 1), 1); },
       [] { EXPECT_EQ(lf::arena_unlock(lf::cache_header->arena), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_in_handler.store(-1);
    std::atomic<bool> held{false};
    std::atomic<bool> may_let_go{false};
    std::thread holder([&] {
      c.hold();
      held.store(true);
      wait_until([&] { return may_let_go.load(); });
      c.let_go();
    });
    ASSERT_TRUE(wait_until([&] { return held.load(); }));

    std::atomic<pid_t> waiter_tid{0};
    std::atomic<int> after_release{-1};
    std::thread waiter([&] {
      waiter_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      c.take();
      c.release();
      after_release.store(lf::thread_holds_directory_locks() ? 1 : 0);
    });
    ASSERT_TRUE(wait_until([&] { return waiter_tid.load() != 0; }));
    // The only futex wait on its way is the lock's.
    EXPECT_TRUE(wait_until([&] { return waits_in_futex(waiter_tid.load()); }))
        << "the thread never waited for the lock";
    pthread_kill(waiter.native_handle(), SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return seen_in_handler.load() != -1; }));
    EXPECT_EQ(seen_in_handler.load(), 1) << "the flags said 'not held' during the wait";

    may_let_go.store(true);
    holder.join();
    waiter.join();
    EXPECT_EQ(after_release.load(), 0);
  }
}

}  // namespace
