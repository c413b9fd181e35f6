#include "cache/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/file_stamp.h"
#include "platform/file_access.h"

namespace lf {

// Apart from trusted_memo: a thread-local of a trivial type needs no
// initialisation call on each access, and every request start asks.
constinit thread_local bool trusted_memo_used = false;

namespace {

constexpr char magic_text[] = "LANTERN2";
constexpr char earlier_magic_text[] = "LANTERNF";

// Reads the file from offset 0 into the `count` buffers in turn; returns the
// bytes read (fewer at the end of the file). `parts` is consumed.
size_t read_parts_fully(int fd, iovec* parts, int count) {
  size_t done = 0;
  while (count > 0) {
    const ssize_t n = preadv(fd, parts, count, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return done;
}

bool write_fully(int fd, const void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The effective user id is the one read at request start (a load checks a
// file and each directory above it: four system calls fewer per load).
bool trusted_stat(const struct stat& st) {
  return st.st_uid == platform::effective_uid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directories the calling thread found trusted since it last called
// forget_trusted_directories: the root of one tree for one user and, below
// it, the hash directories named by one hexadecimal digit: bit d0 for
// root/d0, bit 16 + d0 * 16 + d1 for root/d0/d1. Refusals are not kept.
struct TrustedMemo {
  std::string root;
  uint32_t uid = UINT32_MAX;
  bool root_trusted = false;
  std::bitset<16 + 256> hash_directories;
};

thread_local TrustedMemo trusted_memo;

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The directories between the tree's root and the file: the root itself
// (the running user's tree, or a link to one), then each hash directory
// (never a link); each owned by the running user and writable by no one
// else. A directory found trusted is not checked again until the memo is
// forgotten.
bool trusted_directories(const char* path, const char* cache_dir) {
  const size_t root_length = std::strlen(cache_dir);
  if (std::strncmp(path, cache_dir, root_length) != 0 || path[root_length] != '/') {
    return false;
  }
  TrustedMemo& memo = trusted_memo;
  const uint32_t uid = platform::effective_uid();
  if (memo.uid != uid || memo.root != cache_dir) {
    memo = TrustedMemo{};
    memo.root = cache_dir;
    memo.uid = uid;
  }
  trusted_memo_used = true;
  if (!memo.root_trusted) {
    if (!is_trusted_path(cache_dir, true)) {
      return false;
    }
    memo.root_trusted = true;
  }
  char directory[disk_path_size];
  int level = 0;                   // directories below the root so far
  int upper = -1;                  // the first one's digit, when it is one
  size_t start = root_length + 1;  // where the current name begins
  for (size_t i = root_length + 1; path[i] != '\0'; ++i) {
    if (path[i] != '/' || path[i - 1] == '/') {
      continue;
    }
    if (i >= sizeof directory) {
      return false;
    }
    const int digit = i == start + 1 ? hex_digit_value(path[start]) : -1;
    int bit = -1;  // the memo's bit for this directory
    if (level == 0 && digit >= 0) {
      bit = digit;
    } else if (level == 1 && digit >= 0 && upper >= 0) {
      bit = 16 + upper * 16 + digit;
    }
    if (bit < 0 || !memo.hash_directories[static_cast<size_t>(bit)]) {
      std::memcpy(directory, path, i);
      directory[i] = '\0';
      if (!is_trusted_path(directory, false)) {
        return false;
      }
      if (bit >= 0) {
        memo.hash_directories[static_cast<size_t>(bit)] = true;
      }
    }
    if (level == 0) {
      upper = digit;
    }
    ++level;
    start = i + 1;
  }
  return true;
}

}  // namespace

uint32_t crc32(const void* data, size_t size) {
  // zlib's CRC-32 is this one (reflected polynomial 0xEDB88320, initial and
  // final inversion); it takes at most a uInt of bytes per call.
  const auto* bytes = static_cast<const Bytef*>(data);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt part = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    crc = ::crc32(crc, bytes, part);
    bytes += part;
    size -= part;
  }
  return static_cast<uint32_t>(crc);
}

void disk_header_init(DiskCacheHeader* header, const VersionWords& words) {
  std::memcpy(header->magic, magic_text, sizeof header->magic);
  header->extension_number = words.extension_number;
  header->extension_suffix = words.extension_suffix;
  header->zend_number = words.zend_number;
  header->zend_suffix = words.zend_suffix;
  header->php_number = words.php_number;
  header->php_suffix = words.php_suffix;
}

bool disk_header_check(const DiskCacheHeader& header, const VersionWords& words) {
  return std::strncmp(header.magic, magic_text, sizeof header.magic) == 0 &&
         header.extension_number == words.extension_number &&
         header.extension_suffix == words.extension_suffix &&
         header.zend_number == words.zend_number && header.zend_suffix == words.zend_suffix &&
         header.php_number == words.php_number && header.php_suffix == words.php_suffix;
}

bool disk_header_is_earlier_format(const DiskCacheHeader& header) {
  return std::memcmp(header.magic, earlier_magic_text, sizeof header.magic) == 0;
}

bool disk_cache_path(char* out, const char* prefix, const char* cache_dir,
                     const char* digest) {
  // Put together piece by piece rather than formatted: every load names its
  // file, and a format call costs about fifteen times as much.
  const size_t dir_length = std::strlen(cache_dir);
  const size_t prefix_length = std::strlen(prefix);
  const size_t digest_length = std::strlen(digest);
  const size_t length = dir_length + 5 + prefix_length + digest_length;  // "/d0/d1/"
  if (digest_length < 2 || length >= disk_path_size) {
    out[0] = '\0';
    return false;
  }
  char* p = out;
  std::memcpy(p, cache_dir, dir_length);
  p += dir_length;
  *p++ = '/';
  *p++ = digest[0];
  *p++ = '/';
  *p++ = digest[1];
  *p++ = '/';
  std::memcpy(p, prefix, prefix_length);
  p += prefix_length;
  std::memcpy(p, digest, digest_length + 1);
  return true;
}

void forget_used_trusted_directories() {
  trusted_memo = TrustedMemo{};
  trusted_memo_used = false;
}

bool is_trusted_path(const char* path, bool follow) {
  struct stat st;
  if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) {
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    return false;
  }
  return trusted_stat(st);
}

CacheFileOpen open_cache_file(const char* path, const char* cache_dir, int* fd,
                              uint64_t* size) {
  // Reading a file must not write its inode: without O_NOATIME the first
  // read after each write updates the access time. The flag is refused
  // (EPERM) for a file of another owner, which is then opened without it,
  // and refused below anyway.
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int opened = open(path, flags | O_NOATIME);
  if (opened < 0 && errno == EPERM) {
    opened = open(path, flags);
  }
  if (opened < 0) {
    // A link in the file's place fails with ELOOP.
    return errno == ELOOP ? CacheFileOpen::refused : CacheFileOpen::absent;
  }
  struct stat st;
  if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode) || !trusted_stat(st) ||
      !trusted_directories(path, cache_dir)) {
    close(opened);
    return CacheFileOpen::refused;
  }
  *fd = opened;
  *size = static_cast<uint64_t>(st.st_size);
  return CacheFileOpen::opened;
}

int write_cache_file(const char* path, const char* cache_dir, const DiskCacheHeader& header,
                     const void* payload, size_t size, const uint8_t mac[file_mac_size],
                     bool* created) {
  *created = false;
  if (!trusted_directories(path, cache_dir)) {
    errno = EPERM;
    return 0;
  }
  // Written under a name of its own, then renamed over the cache file's
  // name: a reader finds the old file or the new one whole, writers of one
  // script at the same time never meet, and a failed write leaves nothing.
  static std::atomic<uint32_t> drafts{0};
  char draft[disk_path_size + 40];
  std::snprintf(draft, sizeof draft, "%s.%d.%u.new", path, static_cast<int>(getpid()),
                drafts.fetch_add(1, std::memory_order_relaxed));
  const int fd = open(draft, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return 0;
  }
  *created = true;
  const bool complete = write_fully(fd, &header, sizeof header) &&
                        write_fully(fd, payload, size) && write_fully(fd, mac, file_mac_size);
  const bool closed = close(fd) == 0;  // a late write error shows here
  if (!complete || !closed || rename(draft, path) != 0) {
    const int saved = errno;
    unlink(draft);
    errno = saved;
    return 0;
  }
  return 1;
}

void delete_cache_file(const char* path, int fd) {
  struct stat open_file;
  struct stat named;
  if (fstat(fd, &open_file) == 0 && lstat(path, &named) == 0 && open_file.st_dev == named.st_dev &&
      open_file.st_ino == named.st_ino) {
    unlink(path);
  }
}

bool load_deletes_file(DiskLoad outcome) {
  switch (outcome) {
    case DiskLoad::forged:
    case DiskLoad::foreign:
    case DiskLoad::damaged:
    case DiskLoad::stale:
    case DiskLoad::invalid:
      return true;
    case DiskLoad::loaded:
    case DiskLoad::short_header:
    case DiskLoad::no_memory:
    case DiskLoad::key_mismatch:
      return false;
  }
  return false;
}

DiskLoad read_cache_block(int fd, uint64_t file_size, const LoadRequest& request,
                          LoadedBlock* out) {
  DiskCacheHeader header;
  if (file_size < sizeof header) {
    return DiskLoad::short_header;
  }
  // Until the MAC verifies nothing in the file is believed, its header's
  // size included: the payload is what lies between the header and the MAC.
  if (request.mac_key == nullptr) {
    return DiskLoad::forged;
  }
  constexpr uint64_t framing = sizeof header + file_mac_size;
  if (file_size < framing + cache_entry_size(0) || file_size - framing > UINT32_MAX) {
    return DiskLoad::forged;
  }
  const size_t size = file_size - framing;
  bool shared = false;
  void* memory = request.memory.take(size, &shared, request.memory.context);
  if (memory == nullptr) {
    return DiskLoad::no_memory;
  }
  auto* entry = static_cast<CacheEntry*>(memory);
  uint8_t mac[file_mac_size];
  iovec parts[] = {{&header, sizeof header}, {memory, size}, {mac, sizeof mac}};
  const size_t read = read_parts_fully(fd, parts, 3);
  DiskLoad outcome = DiskLoad::loaded;
  if (read < sizeof header) {
    outcome = DiskLoad::short_header;
  } else if (read != file_size) {
    outcome = DiskLoad::damaged;
  } else if (!file_mac_matches(*request.mac_key, header.nonce, &header, sizeof header,
                               memory, size, mac)) {
    // Only which refusal this is depends on the unverified magic: both
    // delete the file, which a file of the earlier format can never pass.
    outcome =
        disk_header_is_earlier_format(header) ? DiskLoad::foreign : DiskLoad::forged;
  } else if (!disk_header_check(header, request.words)) {
    outcome = DiskLoad::foreign;
  } else if (header.size != size || entry->size != header.size) {
    outcome = DiskLoad::damaged;
  } else if (entry->layout != request.layout) {
    outcome = DiskLoad::foreign;
  } else if (std::memchr(entry->key, '\0', size - offsetof(CacheEntry, key)) == nullptr) {
    outcome = DiskLoad::invalid;
  } else if (std::strcmp(entry->key, request.key) != 0) {
    outcome = DiskLoad::key_mismatch;
  } else if (request.check_mtime && !entry_matches_file(*entry, request.stat)) {
    outcome = DiskLoad::stale;
  } else if (!request.relocate(entry, size)) {
    outcome = DiskLoad::invalid;
  }
  if (outcome != DiskLoad::loaded) {
    request.memory.give_back(memory, shared, request.memory.context);
    return outcome;
  }
  out->entry = entry;
  out->shared = shared;
  out->ts = header.ts;
  return DiskLoad::loaded;
}

}  // namespace lf
