#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace lf {

namespace platform {
namespace {

uint32_t cached_euid = 0;
uint32_t cached_egid = 0;
bool identity_known = false;

// A "yes" of the kernel, and what it held for: the inode, its change time
// and the process's effective ids. ino 0 marks a free slot (no file system
// gives it to a file).
struct Verified {
  uint64_t dev, ino;
  int64_t ctime_sec, ctime_nsec;
  uint32_t euid, egid;
};

// The remembered answers of one thread, by inode: an open-addressing table
// (linear probing) that doubles at half full, so that it holds about as
// many slots as a worker serves files, and starts afresh past its limit.
class VerifiedTable {
 public:
  // The slot of an inode: the one that holds it, or the free one where it
  // would go.
  Verified& slot_for(uint64_t dev, uint64_t ino) {
    if (slots_.empty()) {
      slots_.assign(initial_slots, Verified{});
    }
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(dev, ino) & mask;; i = (i + 1) & mask) {
      Verified& v = slots_[i];
      if (v.ino == 0 || (v.ino == ino && v.dev == dev)) {
        return v;
      }
    }
  }

  void remember(const Verified& answer) {
    if (2 * (used_ + 1) > slots_.size()) {
      grow();
    }
    Verified& v = slot_for(answer.dev, answer.ino);
    used_ += v.ino == 0;
    v = answer;
  }

 private:
  static constexpr size_t initial_slots = 256;
  static constexpr size_t max_slots = size_t{1} << 16;

  static size_t hash(uint64_t dev, uint64_t ino) {
    uint64_t h = (ino ^ (dev << 32 | dev >> 32)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }

  void grow() {
    std::vector<Verified> old;
    old.swap(slots_);
    used_ = 0;
    const size_t size = old.empty() ? initial_slots : old.size() * 2;
    slots_.assign(size > max_slots ? initial_slots : size, Verified{});
    if (size > max_slots) {
      return;  // starts afresh
    }
    for (const Verified& v : old) {
      if (v.ino != 0) {
        slot_for(v.dev, v.ino) = v;
        ++used_;
      }
    }
  }

  std::vector<Verified> slots_;
  size_t used_ = 0;
};

// Each thread remembers its own answers: no lock on the hit path.
thread_local VerifiedTable verified;

bool same(const Verified& v, const Stat32& st) {
  return v.dev == st.dev && v.ino == st.ino && v.ctime_sec == st.ctime_sec &&
         v.ctime_nsec == st.ctime_nsec && v.euid == cached_euid && v.egid == cached_egid;
}

}  // namespace

void refresh_identity() {
  cached_euid = static_cast<uint32_t>(geteuid());
  cached_egid = static_cast<uint32_t>(getegid());
  identity_known = true;
}

uint32_t effective_uid() {
  if (!identity_known) {
    refresh_identity();
  }
  return cached_euid;
}

uint32_t effective_gid() {
  if (!identity_known) {
    refresh_identity();
  }
  return cached_egid;
}

bool may_read(const char* path, const Stat32* stat) {
  VerifiedTable& table = verified;  // one thread-local access per call
  const bool stat_taken = stat != nullptr && stat->mode != 0;
  if (stat_taken) {
    if (!identity_known) {
      refresh_identity();
    }
    switch (read_access_from_stat(*stat, cached_euid)) {
      case ReadAccess::allowed:
        return true;
      case ReadAccess::denied:
        return false;
      case ReadAccess::ask_kernel:
        break;
    }
    if (stat->ino != 0 && same(table.slot_for(stat->dev, stat->ino), *stat)) {
      return true;
    }
  }
  const bool allowed = faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
  if (allowed && stat_taken && stat->ino != 0) {
    table.remember(Verified{stat->dev, stat->ino, stat->ctime_sec, stat->ctime_nsec,
                            cached_euid, cached_egid});
  }
  return allowed;
}

}  // namespace platform
}  // namespace lf
