#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lf {

ReadAccess read_access_from_stat(const Stat32& stat, uint32_t euid) {
  if (stat.mode == 0 || euid == 0 || stat.uid != euid) {
    return ReadAccess::ask_kernel;
  }
  return (stat.mode & S_IRUSR) != 0 ? ReadAccess::allowed : ReadAccess::denied;
}

namespace platform {
namespace {

uint32_t cached_euid = 0;
uint32_t cached_egid = 0;
bool identity_known = false;

// A "yes" of the kernel for a path, and what it held for.
struct Verified {
  uint64_t dev, ino;
  int64_t ctime_sec, ctime_nsec;
  uint32_t euid, egid;
};

// Past this many paths the table starts afresh.
constexpr size_t verified_capacity = 16384;

// The threads of a process share the table.
std::mutex verified_mutex;

// Looked up by the caller's path as it is, without a copy.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

using VerifiedTable = std::unordered_map<std::string, Verified, PathHash, std::equal_to<>>;

VerifiedTable& verified() {
  static VerifiedTable table;
  return table;
}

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
  const bool stat_taken = stat != nullptr && stat->mode != 0;
  if (stat_taken) {
    switch (read_access_from_stat(*stat, effective_uid())) {
      case ReadAccess::allowed:
        return true;
      case ReadAccess::denied:
        return false;
      case ReadAccess::ask_kernel:
        break;
    }
    std::lock_guard<std::mutex> guard(verified_mutex);
    auto found = verified().find(std::string_view(path));
    if (found != verified().end() && same(found->second, *stat)) {
      return true;
    }
  }
  const bool allowed = faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
  if (allowed && stat_taken) {
    std::lock_guard<std::mutex> guard(verified_mutex);
    auto& table = verified();
    if (table.size() >= verified_capacity) {
      table.clear();
    }
    table[path] = Verified{stat->dev, stat->ino, stat->ctime_sec, stat->ctime_nsec,
                           cached_euid, cached_egid};
  }
  return allowed;
}

}  // namespace platform
}  // namespace lf
