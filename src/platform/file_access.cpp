#include "platform/file_access.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace lf {

namespace platform {
namespace {

uint32_t cached_euid = 0;
uint32_t cached_egid = 0;
bool identity_known = false;
bool identity_fixed = false;  // the ids cannot change any more
bool found_capable = false;   // may_set_ids said yes

// Whether the process holds, or may raise, the capability to set user or
// group ids. Asked of the kernel; an answer it does not give counts as yes.
bool may_set_ids() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return true;
  }
  constexpr uint32_t set_ids = (1u << CAP_SETUID) | (1u << CAP_SETGID);
  return ((data[0].effective | data[0].permitted) & set_ids) != 0;
}

// A "yes" of the kernel, and the inode and change time it held for; the
// effective ids it held for are the table's. ino 0 marks a free slot (no file
// system gives it to a file). 24 bytes: a worker keeps one per file it serves.
struct Verified {
  uint64_t dev, ino;
  uint64_t ctime;  // seconds * 10^9 + nanoseconds: one value per change time
};
static_assert(sizeof(Verified) == 24);

// Distinct for every change time up to the year 2500 (nanoseconds below 10^9).
uint64_t ctime_of(const Stat32& st) {
  return static_cast<uint64_t>(st.ctime_sec) * 1000000000u +
         static_cast<uint64_t>(st.ctime_nsec);
}

// The remembered answers of one thread, by inode: an open-addressing table
// (linear probing) that doubles at half full, so that it holds about as
// many slots as a worker serves files, and starts afresh past its limit or
// when the process's effective ids are no longer those it was filled for.
class VerifiedTable {
 public:
  // The remembered answer for the inode, or null.
  const Verified* find(uint64_t dev, uint64_t ino, uint32_t euid, uint32_t egid) const {
    if (slots_.empty() || euid != euid_ || egid != egid_) {
      return nullptr;
    }
    const Verified& v = slot_for(dev, ino);
    return v.ino != 0 ? &v : nullptr;
  }

  void remember(const Verified& answer, uint32_t euid, uint32_t egid) {
    if (slots_.empty() || euid != euid_ || egid != egid_) {
      slots_.assign(initial_slots, Verified{});
      used_ = 0;
      euid_ = euid;
      egid_ = egid;
    } else if (2 * (used_ + 1) > slots_.size()) {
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

  // The slot of an inode: the one that holds it, or the free one where it
  // would go. The table is never full (it doubles at half full).
  Verified& slot_for(uint64_t dev, uint64_t ino) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(dev, ino) & mask;; i = (i + 1) & mask) {
      Verified& v = slots_[i];
      if (v.ino == 0 || (v.ino == ino && v.dev == dev)) {
        return v;
      }
    }
  }

  void grow() {
    std::vector<Verified> old;
    old.swap(slots_);
    used_ = 0;
    const size_t size = old.size() * 2;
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

  mutable std::vector<Verified> slots_;
  size_t used_ = 0;
  uint32_t euid_ = 0, egid_ = 0;  // the ids every answer held for
};

// Each thread remembers its own answers: no lock on the hit path.
thread_local VerifiedTable verified;

}  // namespace

bool refresh_identity() {
  if (identity_fixed) {
    return false;
  }
  uid_t euid = geteuid();
  gid_t egid;
  uid_t ruid, suid;
  gid_t rgid, sgid;
  // The super-user, or a process found able to set ids, may always change
  // them: only the effective ids are read, as for every process before.
  // Any other process reads all of its ids, and once they cannot change
  // (asking for its capabilities once the ids allow it), stops reading
  // them: two system calls fewer at every request start.
  if (euid == 0 || found_capable || getresuid(&ruid, &euid, &suid) != 0 ||
      getresgid(&rgid, &egid, &sgid) != 0) {
    egid = getegid();
  } else if (ids_cannot_change(ProcessIds{ruid, euid, suid, rgid, egid, sgid}, false)) {
    found_capable = may_set_ids();
    identity_fixed = !found_capable;
  }
  const bool changed = !identity_known || euid != cached_euid || egid != cached_egid;
  cached_euid = euid;
  cached_egid = egid;
  identity_known = true;
  return changed;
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
    const ReadAccess decided = read_access_from_stat(*stat, cached_euid);
    if (decided != ReadAccess::ask_kernel) {
      return decided == ReadAccess::allowed;
    }
    if (stat->ino != 0) {
      const Verified* v = table.find(stat->dev, stat->ino, cached_euid, cached_egid);
      if (v != nullptr && v->ctime == ctime_of(*stat)) {
        return true;
      }
    }
  }
  const bool allowed = faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
  if (allowed && stat_taken && stat->ino != 0) {
    table.remember(Verified{stat->dev, stat->ino, ctime_of(*stat)}, cached_euid,
                   cached_egid);
  }
  return allowed;
}

bool may_read_unremembered(const char* path, const Stat32* stat) {
  if (stat != nullptr && stat->mode != 0) {
    const ReadAccess decided = read_access_from_stat(*stat, effective_uid());
    if (decided != ReadAccess::ask_kernel) {
      return decided == ReadAccess::allowed;
    }
  }
  return faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
}

}  // namespace platform
}  // namespace lf
