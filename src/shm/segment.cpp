#include "shm/segment.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/named_lock.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "base/log.h"

namespace lf {
namespace {

constexpr size_t name_limit = 259;
constexpr size_t lock_name_limit = 254;
// Every segment and lock name begins with this, after cleaning.
constexpr char stale_prefix[] = "_tmp_lanternforge.";

struct ProcessSegment {
  ShmArena* arena = nullptr;
  size_t mapped_size = 0;
  pthread_mutex_t* lock = nullptr;
  std::string segment_name;
  std::string lock_name;
};

ProcessSegment segment;

std::string cleaned(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; },
      '_');
  return "/" + name;
}

// The process id that a server's segment name carries (".p<pid>."), or 0.
int32_t creator_named_in(const std::string& name) {
  for (size_t at = name.find(".p"); at != std::string::npos; at = name.find(".p", at + 1)) {
    size_t end = at + 2;
    int64_t pid = 0;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9' && pid < INT32_MAX) {
      pid = pid * 10 + (name[end++] - '0');
    }
    if (end > at + 2 && end < name.size() && name[end] == '.' && pid > 0 && pid <= INT32_MAX) {
      return static_cast<int32_t>(pid);
    }
  }
  return 0;
}

// Removes a segment of our prefix whose creator is gone, with its lock; and
// a lock whose segment is gone. A segment whose creator never got as far as
// writing its id (killed while the pages were reserved, say) is known by the
// id in its name. Processes still mapping a removed segment keep their
// mapping.
void remove_if_stale(const char* object, void*) {
  const std::string name(object);
  const std::string sem_suffix = ".sem";
  if (name.size() > sem_suffix.size() &&
      name.compare(name.size() - sem_suffix.size(), sem_suffix.size(), sem_suffix) == 0) {
    const std::string owner = name.substr(0, name.size() - sem_suffix.size());
    int fd = platform::open_shared_object(owner.c_str());
    if (fd == -1) {
      platform::unlink_shared_object(name.c_str());
    } else {
      close(fd);
    }
    return;
  }
  int fd = platform::open_shared_object(name.c_str());
  if (fd == -1) {
    return;
  }
  const size_t size = platform::shared_object_size(fd);
  int32_t creator = 0;
  if (size >= sizeof(ShmArena)) {
    void* view = platform::map_shared(fd, sizeof(ShmArena), nullptr);
    if (view != nullptr) {
      creator = static_cast<const ShmArena*>(view)->creator_pid;
      platform::unmap_shared(view, sizeof(ShmArena));
    }
  }
  close(fd);
  if (creator == 0) {
    creator = creator_named_in(name);
  }
  // A creator id of 0 is a segment being created right now: left alone.
  if (creator != 0 && !platform::process_alive(creator)) {
    platform::unlink_shared_object(name.c_str());
    platform::unlink_shared_object((name + sem_suffix).c_str());
  }
}

constexpr int root_wait_ms = 5000;

// The creator lays out the heap first and publishes the root record last
// (arena_set_root, a release store); until then the arena record itself
// stands in its place. Waits for the root while the creator lives, at most
// root_wait_ms; null when it never comes.
void* published_root(ShmArena* arena) {
  for (int waited = 0;; ++waited) {
    void* root = std::atomic_ref<void*>(arena->root).load(std::memory_order_acquire);
    if (root != nullptr && root != arena) {
      return root;
    }
    const int32_t creator =
        std::atomic_ref<int32_t>(arena->creator_pid).load(std::memory_order_relaxed);
    if (waited >= root_wait_ms || (creator != 0 && !platform::process_alive(creator))) {
      return nullptr;
    }
    if (root_wait_hook != nullptr) {
      root_wait_hook();
    }
    usleep(1000);
  }
}

}  // namespace

void (*root_wait_hook)() = nullptr;

std::string segment_object_name(const char* name) {
  return cleaned(std::string(name).substr(0, name_limit));
}

std::string lock_object_name(const char* name) {
  std::string lock = std::string(name).substr(0, lock_name_limit) + ".sem";
  return cleaned(lock.substr(0, lock_name_limit));
}

void* arena_attach(uint32_t, const char* name) {
  const std::string segment_name = segment_object_name(name);
  const std::string lock_name = lock_object_name(name);
  int fd = platform::open_shared_object(segment_name.c_str());
  if (fd == -1) {
    return nullptr;
  }
  const size_t size = platform::shared_object_size(fd);
  if (size < sizeof(ShmArena)) {
    close(fd);
    return nullptr;
  }
  void* view = platform::map_shared(fd, size, nullptr);
  if (view == nullptr) {
    close(fd);
    return nullptr;
  }
  void* base = static_cast<ShmArena*>(view)->base_address;
  if (base != view) {
    platform::unmap_shared(view, size);
    view = base != nullptr ? platform::map_shared(fd, size, base) : nullptr;
  }
  close(fd);
  if (view == nullptr) {
    return nullptr;
  }
  pthread_mutex_t* lock = platform::named_lock_open(lock_name.c_str());
  if (lock == nullptr) {
    platform::unmap_shared(view, size);
    return nullptr;
  }
  auto* arena = static_cast<ShmArena*>(view);
  void* root = published_root(arena);
  if (root == nullptr) {
    platform::named_lock_close(lock);
    platform::unmap_shared(view, size);
    errno = EAGAIN;
    return nullptr;
  }
  segment = ProcessSegment{arena, size, lock, segment_name, lock_name};
  return root;
}

namespace {

// Signals that end a server (its master's stop, a terminal's interrupt) wait
// while a segment is set up, so that set-up is never left half done; one
// that came meanwhile removes what was made, then takes its course.
class TerminationDeferred {
 public:
  TerminationDeferred() {
    sigemptyset(&deferred_);
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
      sigaddset(&deferred_, s);
    }
    pthread_sigmask(SIG_BLOCK, &deferred_, &saved_);
  }
  ~TerminationDeferred() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  TerminationDeferred(const TerminationDeferred&) = delete;
  TerminationDeferred& operator=(const TerminationDeferred&) = delete;

  // Whether one of them came (and was not blocked before).
  bool came() const {
    sigset_t pending;
    sigpending(&pending);
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
      if (sigismember(&pending, s) && !sigismember(&saved_, s)) {
        return true;
      }
    }
    return false;
  }

 private:
  sigset_t deferred_;
  sigset_t saved_;
};

ShmArena* create_segment(uint32_t size, const std::string& segment_name,
                         const std::string& lock_name);

}  // namespace

void (*creation_hook)() = nullptr;

ShmArena* arena_create(uint32_t size, const char* name) {
  if (size == 0) {
    size = default_segment_size;
  }
  size &= ~uint32_t{7};
  if (size < 4096) {
    return nullptr;
  }
  platform::for_each_shared_object(stale_prefix, remove_if_stale, nullptr);
  TerminationDeferred deferred;
  ShmArena* arena = create_segment(size, segment_object_name(name), lock_object_name(name));
  if (arena != nullptr && deferred.came()) {
    arena_destroy(arena);  // the creator removes both names
    errno = EINTR;
    return nullptr;
  }
  return arena;
}

namespace {

ShmArena* create_segment(uint32_t size, const std::string& segment_name,
                         const std::string& lock_name) {
  int fd = platform::create_shared_object(segment_name.c_str(), size);
  if (fd == -1) {
    return nullptr;  // exists (live), or cannot be created
  }
  if (creation_hook != nullptr) {
    creation_hook();
  }
  void* view = platform::map_shared(fd, size, nullptr);
  close(fd);
  if (view == nullptr) {
    platform::unlink_shared_object(segment_name.c_str());
    return nullptr;
  }
  auto* arena = static_cast<ShmArena*>(view);
  arena->creator_pid = platform::current_pid();
  arena_init(view, size);

  // A lock left by an earlier creator that died before removing it.
  platform::unlink_shared_object(lock_name.c_str());
  pthread_mutex_t* lock = platform::named_lock_create(lock_name.c_str());
  if (lock == nullptr) {
    platform::unmap_shared(view, size);
    platform::unlink_shared_object(segment_name.c_str());
    return nullptr;
  }
  segment = ProcessSegment{arena, size, lock, segment_name, lock_name};
  return arena;
}

}  // namespace

void arena_set_root(ShmArena* arena, void* root) {
  // Pairs with published_root: what the creator wrote before is seen by an
  // attacher that sees the root.
  std::atomic_ref<void*>(arena->root).store(root, std::memory_order_release);
}

void arena_destroy(ShmArena* arena) {
  if (arena == nullptr || arena != segment.arena) {
    return;
  }
  platform::named_lock_close(segment.lock);
  if (arena->creator_pid == platform::current_pid()) {
    platform::unlink_shared_object(segment.segment_name.c_str());
    platform::unlink_shared_object(segment.lock_name.c_str());
  }
  platform::unmap_shared(arena, segment.mapped_size);
  segment = ProcessSegment{};
}

namespace {
// The lock is not re-entrant: a thread that holds it must not wait for it.
// Set before the wait and cleared after the release, so that a signal
// handler on this thread never finds it clear while the lock is held (set
// while it is not held, it only makes a handler leave things be).
thread_local bool this_thread_holds_lock = false;

void mark_damaged(ShmArena* arena, const char* why) {
  std::atomic_ref<uint32_t>(arena->damaged).store(1, std::memory_order_release);
  print_stderr("Lanternforge: a process died holding the shared cache's lock and left it "
               "inconsistent (%s); the shared cache is not used until the server restarts\n",
               why);
}
}  // namespace

const char* (*lock_takeover_check)() = nullptr;

int arena_lock(ShmArena*, int) {
  // Reads and changes take the same exclusive lock.
  if (this_thread_holds_lock) {
    print_stderr("Lanternforge: Could not lock!\n");
    return 0;
  }
  this_thread_holds_lock = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // in memory before the wait
  const int taken = platform::named_lock_acquire(segment.lock);
  if (taken == 0) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    this_thread_holds_lock = false;
    print_stderr("Lanternforge: Could not lock!\n");
    return 0;
  }
  ShmArena* arena = segment.arena;
  if (taken == 2 && arena != nullptr && !arena_damaged(arena)) {
    const char* why = lock_takeover_check != nullptr ? lock_takeover_check() : arena_check(arena);
    if (why != nullptr) {
      mark_damaged(arena, why);
    }
  }
  if (arena != nullptr && arena_damaged(arena)) {
    arena_unlock(arena);
    return 0;
  }
  return 1;
}

int arena_unlock(ShmArena*) {
  const int released = platform::named_lock_release(segment.lock);
  // Cleared also when the release fails: the lock (error-checking) refuses
  // a release only to a thread that does not hold it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  this_thread_holds_lock = false;
  if (released == 0) {
    print_stderr("Lanternforge: Could not release lock!\n");
    return 0;
  }
  return 1;
}

bool arena_lock_held_by_this_thread() { return this_thread_holds_lock; }

const char* arena_type_name() { return "posix"; }

ShmArena* current_arena() { return segment.arena; }

}  // namespace lf
