// Cache files on disk: the 60-byte header, the CRC-32 of the payload, the
// file name below the cache directory, and reading and writing one file with
// every check a reader makes. Host-independent: the digest of the key, the
// memory a block is read into and the check of the block's contents come in
// from the caller.
//
// A cache file is the header (with the file's nonce), then the cache block
// byte for byte, with the block's first word holding the address the block
// lay at when written, then the MAC of both (file_mac.h).
// A file is trusted only when it is a regular file (never followed through a
// link) owned by this process's user and writable by nobody else, in
// directories for which the same holds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "cache/cache_entry.h"
#include "cache/file_mac.h"
#include "platform/stat32.h"
#include "base/version_words.h"

namespace lf {

static_assert(std::endian::native == std::endian::little,
              "cache files hold little-endian words");

// All words little-endian.
struct DiskCacheHeader {
  char magic[8];              // "LANTERN2", no terminating zero: the format
  uint32_t extension_number;  // the six version words of the writing build
  uint32_t extension_suffix;
  uint32_t zend_number;
  uint32_t zend_suffix;
  uint32_t php_number;
  uint32_t php_suffix;
  uint32_t size;                   // payload bytes: the block's size
  uint32_t mtime;                  // the entry's mtime (readers use the payload's copy)
  uint32_t ts;                     // when the script was stored
  uint32_t crc;                    // CRC-32 of the payload
  uint8_t nonce[file_nonce_size];  // the MAC's nonce, drawn for this file
};
static_assert(sizeof(DiskCacheHeader) == 60);
static_assert(offsetof(DiskCacheHeader, extension_number) == 8);
static_assert(offsetof(DiskCacheHeader, php_suffix) == 28);
static_assert(offsetof(DiskCacheHeader, size) == 32);
static_assert(offsetof(DiskCacheHeader, crc) == 44);
static_assert(offsetof(DiskCacheHeader, nonce) == 48);

// Cache files are named by this prefix and the key's 32-digit MD5 digest.
constexpr const char disk_cache_prefix[] = "/lanternforge-";
// Paths of the disk cache are built in buffers of this size.
constexpr size_t disk_path_size = 260;

// The reflected CRC-32 (polynomial 0xEDB88320, start 0xFFFFFFFF, final
// complement) of `size` bytes.
uint32_t crc32(const void* data, size_t size);

// Fills the magic and the six version words / compares them (the magic over
// eight characters); the other fields are left alone / not compared.
// Files of the earlier format (48-byte header, HMAC-SHA-256) began with
// "LANTERNF"; disk_header_is_earlier_format says whether one does.
void disk_header_init(DiskCacheHeader* header, const VersionWords& words);
bool disk_header_check(const DiskCacheHeader& header, const VersionWords& words);
bool disk_header_is_earlier_format(const DiskCacheHeader& header);

// Fills `out` (disk_path_size bytes) with
// cache_dir "/" d0 "/" d1 "/" prefix digest, where d0 and d1 are the first
// two characters of `digest`. Returns false, leaving no usable name, when the
// name does not fit in disk_path_size - 1 characters: a shortened name could
// name another directory.
bool disk_cache_path(char* out, const char* prefix, const char* cache_dir, const char* digest);

// What opening a cache file for reading found.
enum class CacheFileOpen {
  opened,   // a trusted file; the descriptor is set
  absent,   // no file of that name (or it cannot be opened)
  refused,  // a link, not a regular file, or not trusted (owner, write bits)
};

// Opens `path` for reading without following a link (and without updating
// its access time where the kernel allows), and checks the file and the
// directories below `cache_dir` on its way (cache_dir itself included):
// owned by this process's user, writable by nobody else. *size is the
// file's size from the same check.
CacheFileOpen open_cache_file(const char* path, const char* cache_dir, int* fd,
                              uint64_t* size);

// Whether the calling thread's memo of trusted directories was consulted
// since it was last forgotten.
extern constinit thread_local bool trusted_memo_used;
void forget_used_trusted_directories();

// Forgets which directories the calling thread found trusted: each is
// checked again when open_cache_file or write_cache_file next passes it.
// Called at request start, so that a directory is checked at most once per
// request; a directory that stops being trusted is refused from the next
// request on. Inline: most requests read no cache file, and their memo is
// still the empty one; building a new one for them would cost every request.
inline void forget_trusted_directories() {
  if (trusted_memo_used) {
    forget_used_trusted_directories();
  }
}

// Whether `path` (a directory or file) may be trusted: owned by this
// process's user and not writable by group or others. With `follow` false a
// link is never trusted.
bool is_trusted_path(const char* path, bool follow);

// Writes a cache file below `cache_dir` (whose directories must be trusted):
// the 60 header bytes, the payload and `mac` go into a new file of a name of
// its own beside it (exclusive, owner read and write, never through a link),
// which is then renamed over `path` (replacing a file or a link there, never
// following it). Returns 1 when the file was written and renamed into place;
// 0 otherwise, with errno set, and no file left behind (*created false when
// the file could not be created at all).
int write_cache_file(const char* path, const char* cache_dir, const DiskCacheHeader& header,
                     const void* payload, size_t size, const uint8_t mac[file_mac_size],
                     bool* created);

// Deletes the cache file `path` that is open on `fd`, unless the name meanwhile
// names another file (a writer replaced it).
void delete_cache_file(const char* path, int fd);

// Outcomes of reading a cache file, each with what becomes of the file.
enum class DiskLoad {
  loaded,        // the block is usable where it lies
  short_header,  // fewer than 60 bytes: kept
  forged,        // the MAC is missing or does not verify: deleted
  foreign,       // magic, version words or layout of another build, or a
                 // file of the earlier format (its MAC cannot verify): deleted
  no_memory,     // no block of the size could be had: kept
  damaged,       // payload cut short while read, size mismatch: deleted
  key_mismatch,  // the block is another script's (same digest): kept
  stale,         // the script changed since it was stored: deleted
  invalid,       // the block's contents failed the checks: deleted
};

bool load_deletes_file(DiskLoad outcome);

// Where a block read from a file lies. `take` gives `size` bytes (8-byte
// aligned) and says whether they are shared memory, or null; `give_back`
// frees a block `take` gave.
struct BlockMemory {
  void* (*take)(size_t size, bool* shared, void* context);
  void (*give_back)(void* block, bool shared, void* context);
  void* context;
};

// What a reader expects of a file.
struct LoadRequest {
  const char* key;             // the script's key
  Stat32 stat;                 // the script's stat data (when checking)
  bool check_mtime;            // compare mtime and size with the block's
  VersionWords words;          // this build's version words
  const FileMacKey* mac_key;   // the server's secret
  uint32_t layout;             // this build's layout word
  // Checks the whole block and relocates it to where it lies now (the old
  // base is its first word); false when the block is unusable.
  bool (*relocate)(CacheEntry* block, size_t size);
  BlockMemory memory;
};

struct LoadedBlock {
  CacheEntry* entry = nullptr;  // set when loaded
  bool shared = false;          // the block lies in shared memory
  uint32_t ts = 0;              // the header's ts
};

// Reads the cache file open on `fd`, of `file_size` bytes as its open found,
// in one read, with every check, in order: header length, the MAC (over
// everything the file holds before it under the header's nonce, whatever
// the rest of the header says), magic and
// version words, block size, layout word, key, modification time and size
// of the script, and the block's contents. The header's CRC is not checked:
// a verified MAC already says that every byte is as written. Only `loaded`
// leaves a block in *out; on every other outcome the block (if any) went
// back. Files are renamed into place whole and never written in place, so
// no lock is taken: a file whose size changed under the read comes out short
// (damaged) or fails its MAC (forged).
DiskLoad read_cache_block(int fd, uint64_t file_size, const LoadRequest& request,
                          LoadedBlock* out);

}  // namespace lf
