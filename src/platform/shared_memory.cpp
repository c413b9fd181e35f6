/*
 * Wraps the POSIX calls so that each failure comes back as -1, 0 or null, and a creation that
 * fails midway leaves no name behind. A descriptor from creating or opening goes to map_shared;
 * the caller owns it and may close it once mapped, since the mapping keeps the object alive. No
 * sizes are remembered here, so unmap_shared needs the mapped size again.
 */
#include "platform/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace lf::platform {

int create_shared_object(const char* name, size_t size) {
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd == -1) {
    return -1;
  }
  // The pages are reserved now: a full /dev/shm then fails here, instead of
  // killing a process with SIGBUS when it first touches a page later.
  int rc = ftruncate(fd, static_cast<off_t>(size));
  if (rc == 0) {
    // posix_fallocate returns its error number instead of setting errno, so it is converted to
    // ftruncate's convention.
    rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc != 0) {
      errno = rc;
      rc = -1;
    }
  }
  if (rc == -1) {
    const int saved = errno;
    close(fd);
    // Removing the name cannot hit another creator's object: O_EXCL proved that this call made it.
    shm_unlink(name);
    errno = saved;
    return -1;
  }
  return fd;
}

int open_shared_object(const char* name) {
  return shm_open(name, O_RDWR | O_CLOEXEC, 0);
}

size_t shared_object_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) == -1 || st.st_size < 0) {
    return 0;
  }
  return static_cast<size_t>(st.st_size);
}

void* map_shared(int fd, size_t size, void* at) {
  const int flags = MAP_SHARED | (at != nullptr ? MAP_FIXED_NOREPLACE : 0);
  void* address = mmap(at, size, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (address == MAP_FAILED) {
    return nullptr;
  }
  // Kernels without MAP_FIXED_NOREPLACE treat it as a hint and may place the
  // mapping elsewhere: that is a failure here.
  if (at != nullptr && address != at) {
    munmap(address, size);
    return nullptr;
  }
  return address;
}

void unmap_shared(void* address, size_t size) {
  if (address != nullptr) {
    munmap(address, size);
  }
}

void prefault_for_write(void* address, size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise demands a page-aligned start: with 4096-byte pages, 0x12345 rounds down to 0x12000.
  // The end may be unaligned.
  const auto start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(address) + size;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)address;
  (void)size;
#endif
}

int unlink_shared_object(const char* name) { return shm_unlink(name); }

void for_each_shared_object(const char* prefix, void (*visit)(const char*, void*),
                            void* context) {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) {
    return;
  }
  const size_t prefix_length = std::strlen(prefix);
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix, prefix_length) == 0) {
      // Directory entries lack the leading slash that shm_open names carry. The string lives only
      // until visit returns.
      const std::string name = std::string("/") + entry->d_name;
      visit(name.c_str(), context);
    }
  }
  closedir(dir);
}

}  // namespace lf::platform
