#include "cache/disk_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache/disk_file.h"
#include "base/log.h"

namespace lf {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char file_prefix[] = "lanternforge-";

void make_levels(char* path, size_t length, int levels) {
  if (levels < 1) {
    return;
  }
  if (length + 3 > disk_path_size) {  // digit, '/', terminating zero
    return;
  }
  for (const char* digit = hex_digits; *digit != '\0'; ++digit) {
    path[length] = *digit;
    path[length + 1] = '\0';
    mkdir(path, 0700);
    path[length + 1] = '/';
    path[length + 2] = '\0';
    make_levels(path, length + 2, levels - 1);
  }
  path[length] = '\0';
}

bool is_hash_directory_name(const char* name) {
  return name[0] != '\0' && name[1] == '\0' && std::strchr(hex_digits, name[0]) != nullptr;
}

// Opens the directory `name` below the open directory `parent`, never
// through a link.
DIR* open_below(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
  }
  return dir;
}

// Deletes the cache files in `dir` (whose path is `path`, `length`
// characters) and, while `levels` is above 0, in its hash directories.
int clear_level(DIR* dir, char* path, size_t length, int levels) {
  int deleted = 0;
  const int fd = dirfd(dir);
  while (const dirent* item = readdir(dir)) {
    const char* name = item->d_name;
    const size_t name_length = std::strlen(name);
    if (length + 1 + name_length >= disk_path_size) {
      continue;  // its path does not fit: refused
    }
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    std::snprintf(path + length, disk_path_size - length, "/%s", name);
    if (levels > 0) {
      if (S_ISDIR(st.st_mode) && is_hash_directory_name(name)) {
        if (DIR* below = open_below(fd, name)) {
          deleted += clear_level(below, path, length + 1 + name_length, levels - 1);
          closedir(below);
        }
      }
    } else if (S_ISREG(st.st_mode) &&
               std::strncmp(name, file_prefix, sizeof file_prefix - 1) == 0) {
      if (unlinkat(fd, name, 0) == 0) {
        ++deleted;
      } else if (errno != ENOENT) {  // gone already: a writer renamed its draft into place
        print_stderr("[%s] Can't delete file %s: error %d\n", "Lanternforge", path, errno);
      }
    }
    path[length] = '\0';
  }
  return deleted;
}

// Copies `path` into `buffer` (disk_path_size bytes) without its trailing
// slashes; its length, or 0 when it would not leave `spare` bytes after it.
size_t copy_directory_path(char* buffer, const char* path, size_t spare) {
  size_t length = std::strlen(path);
  if (length + 1 + spare > disk_path_size) {
    return 0;
  }
  std::memcpy(buffer, path, length + 1);
  while (length > 1 && buffer[length - 1] == '/') {
    buffer[--length] = '\0';
  }
  return length;
}

}  // namespace

void make_cache_dirs(const char* path, int levels) {
  if (levels < 1) {
    return;
  }
  char buffer[disk_path_size];
  const size_t length = copy_directory_path(buffer, path, 1);
  if (length == 0) {
    return;
  }
  mkdir(buffer, 0700);
  buffer[length] = '/';
  buffer[length + 1] = '\0';
  make_levels(buffer, length + 1, levels);
}

void make_cache_root(const char* path) {
  char buffer[disk_path_size];
  if (copy_directory_path(buffer, path, 0) == 0) {
    return;
  }
  // The umask must not take the other users' bits away.
  if (mkdir(buffer, 01733) == 0) {
    chmod(buffer, 01733);
  }
}

int clear_disk_cache(const char* dir) {
  char path[disk_path_size];
  size_t length = std::strlen(dir);
  // The longest name of a cache file below dir: "/x/y/", the prefix (with
  // its slash) and the 32 digits of a digest.
  if (length + std::strlen("/x/y/") + std::strlen(disk_cache_prefix) + 32 >= sizeof path) {
    return -1;
  }
  std::memcpy(path, dir, length + 1);
  while (length > 1 && path[length - 1] == '/') {
    path[--length] = '\0';
  }
  DIR* root = opendir(path);
  if (root == nullptr) {
    return -1;
  }
  const int deleted = clear_level(root, path, length, 2);
  closedir(root);
  return deleted;
}

}  // namespace lf
