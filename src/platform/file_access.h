// Whether the running process may read a file, as the kernel would decide
// when it opened it. Host-independent.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/stat32.h"

namespace lf {

enum class ReadAccess { allowed, denied, ask_kernel };

// What a file's stat data decide for a process of effective user `euid`:
// only the owner's read bit of a file the process owns is exact (access
// control lists never change the owner's entry); anything else, and stat
// data that were not taken (mode 0), are left to the kernel. The super-user
// is asked about too: without its override capability it reads only what
// the bits allow.
inline ReadAccess read_access_from_stat(const Stat32& stat, uint32_t euid) {
  if (stat.mode == 0 || euid == 0 || stat.uid != euid) {
    return ReadAccess::ask_kernel;
  }
  return (stat.mode & S_IRUSR) != 0 ? ReadAccess::allowed : ReadAccess::denied;
}

// Ids of a process, as getresuid and getresgid give them.
struct ProcessIds {
  uint32_t ruid, euid, suid;
  uint32_t rgid, egid, sgid;
};

// Whether a process with these ids can never take other effective ids
// (until it runs another program): not the super-user, its real, effective
// and saved ids the same, and without a capability to set ids, it may only
// set its ids to the ones it has.
constexpr bool ids_cannot_change(const ProcessIds& ids, bool may_set_ids) {
  return !may_set_ids && ids.euid != 0 && ids.ruid == ids.euid && ids.suid == ids.euid &&
         ids.rgid == ids.egid && ids.sgid == ids.egid;
}

namespace platform {

// The effective user id, read once per call of refresh_identity (at request
// start: a server may change its user between start-up and its requests).
// True when the ids differ from those read before (or none were). Once the
// process's ids cannot change (ids_cannot_change), they are not read again.
bool refresh_identity();
uint32_t effective_uid();
uint32_t effective_gid();

// Whether this process may open `path` for reading: the stat data when they
// decide it, else the kernel (faccessat with the effective ids, which also
// needs search permission on every directory of the path, and honours
// access control lists).
//
// With stat data taken just now, a "yes" of the kernel is remembered (by the
// calling thread) for the file's inode, and given again for a path whose
// stat shows the same inode with the same
// change time and the process the same effective user and group: changing
// a file's mode, owner or access control list changes its change time, and
// the stat itself needed search permission on the path. (A process whose
// supplementary groups change, or a security module whose policy changes,
// is not noticed before the file changes.)
bool may_read(const char* path, const Stat32* stat);

// The same decision without the thread's memo, neither consulted nor
// filled: for a caller that remembers a "yes" itself, under the same
// conditions (the same file version, the same effective ids).
bool may_read_unremembered(const char* path, const Stat32* stat);

}  // namespace platform
}  // namespace lf
