#include "cache/disk_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/cache_header.h"
#include "cache/class_name_slots.h"
#include "cache/directory.h"
#include "cache/disk_file.h"
#include "cache/engine_strings.h"
#include "cache/disk_tree.h"
#include "cache/file_mac.h"
#include "cache/prefault_window.h"
#include "cache/entry_counters.h"
#include "platform/file_access.h"
#include "optimizer/optimizer_version.h"
#include "platform/key_file.h"
#include "platform/shared_memory.h"
#include "optimizer/engine_passes.h"
#include "restore/fixup_block.h"
#include "restore/shared_slots.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/process_settings.h"

extern "C" {
#include "ext/standard/md5.h"
#include "zend_observer.h"
#include "zend_vm.h"
}

namespace lf {
namespace {

uint32_t fnv1a(const char* text) {
  uint32_t h = 2166136261u;
  for (const char* c = text; *c != '\0'; ++c) {
    h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
  }
  return h;
}

uint32_t compute_layout_word() {
  char facts[512];
  snprintf(facts, sizeof facts, "%s|%s|%d|%u|%u|%zu|%zu|%zu|%zu|%zu|%zu|%zu|%zu|%d|%d|%d",
                ZEND_EXTENSION_BUILD_ID, PHP_VERSION, zend_vm_kind(), block_layout_version,
                opt::optimizer_version,
                sizeof(zend_op_array), sizeof(zend_op), sizeof(zval), sizeof(HashTable),
                sizeof(Bucket), sizeof(zend_string), sizeof(zend_arg_info), sizeof(CacheEntry),
                ZEND_VM_LAST_OPCODE, ZEND_MAX_RESERVED_RESOURCES, ZEND_OBSERVER_ENABLED ? 1 : 0);
  // Code the engine's optimizer made holds what its passes read of this
  // process: a file of other passes or facts is compiled again.
  const std::string optimized =
      engine_optimizer_facts(engine_pass_mask(process_settings.optimization_level));
  return fnv1a(facts) ^ (fnv1a(optimized.c_str()) * 31u);
}

// What this thread's loads mapped writable so far (prefault_window.h).
thread_local PrefaultWindow prefaulted;

// Maps the pages the block needs, and the window ahead of it, writable in
// one call, leaving out what the thread's earlier calls mapped. Only a
// mapping is made: no byte changes (another process may be using a block
// behind this one), and a page of the window that is not mapped after all
// just faults when it is first written.
void prefault_block(void* block, size_t size) {
  ShmArena* arena = cache_header->arena;
  const auto segment_end = reinterpret_cast<uintptr_t>(arena) + arena->size;
  const AddressRange range =
      prefault_range(&prefaulted, reinterpret_cast<uintptr_t>(block), size, segment_end);
  if (range.end > range.start) {
    platform::prefault_for_write(reinterpret_cast<void*>(range.start),
                                 range.end - range.start);
  }
}

void* take_block(size_t size, bool* shared, void*) {
  void* block = arena_alloc(cache_header->arena, size);
  if (block == nullptr) {
    block = cache_alloc_with_prune(size, LF_G(request_time));
  }
  *shared = block != nullptr;
  if (block != nullptr) {
    // The file is read straight into the block: its pages, fresh in this
    // process after a restart, are mapped in one call instead of one fault
    // each during the read (and the allocator's write behind it).
    prefault_block(block, size);
  }
  return block != nullptr ? block : request_memory_block(size);
}

void give_back_block(void* block, bool shared, void*) {
  if (shared) {
    arena_free(cache_header->arena, block);
  } else {
    efree(block);
  }
}

FileMacKey cache_file_key;

// The class names of the block being loaded; filled by its relocation.
std::vector<zend_string*> loaded_class_names;

bool fixup_collecting_class_names(CacheEntry* block, size_t size) {
  loaded_class_names.clear();
  return fixup_block(block, size, nullptr, &loaded_class_names);
}

// The running user's tree: cache_dir/<effective uid>, computed (and made,
// with its hash directories) when this process first uses it as this user.
struct UserTree {
  std::string cache_dir;
  uint32_t uid = UINT32_MAX;
  std::string path;
  bool usable = false;
};

UserTree& user_tree() {
  static UserTree tree;
  return tree;
}

// What cache_dir/<uid> and the longest cache file name below it leave of
// the path buffers: "/x/y//lanternforge-" and 32 digits, with room to spare.
constexpr size_t tree_name_room = 40;

// `cache_dir` without its trailing slashes, then "/" and `name`.
std::string below_cache_dir(const char* cache_dir, const std::string& name) {
  std::string path = cache_dir;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path + "/" + name;
}

}  // namespace

bool load_cache_file_key(const char* key_file, const char* cache_dir, std::string* error) {
  std::string path = key_file != nullptr ? key_file : "";
  if (path.empty()) {
    if (cache_dir == nullptr || cache_dir[0] == '\0') {
      *error = "no cache directory to keep it in";
      return false;
    }
    path = below_cache_dir(cache_dir, std::to_string(platform::effective_uid()) + ".key");
  }
  prepare_file_mac();
  constexpr size_t fresh_key_length = 32;  // the size of the key derived from it
  cache_file_key.length =
      platform::read_or_make_key_file(path.c_str(), cache_file_key.bytes,
                                      FileMacKey::max_length, fresh_key_length, error);
  if (cache_file_key.length == 0) {
    *error = "\"" + path + "\": " + *error;
    return false;
  }
  return true;
}

bool cache_dir_fits(const char* cache_dir) {
  // "/<uid>" of up to ten digits.
  return std::strlen(cache_dir) + 11 + tree_name_room < disk_path_size;
}

const char* user_cache_dir() {
  const char* cache_dir = LF_G(cache_dir);
  if (cache_dir == nullptr || cache_dir[0] == '\0') {
    return nullptr;
  }
  UserTree& tree = user_tree();
  const uint32_t uid = platform::effective_uid();
  if (tree.uid != uid || tree.cache_dir != cache_dir) {
    tree.cache_dir = cache_dir;
    tree.uid = uid;
    tree.path = below_cache_dir(cache_dir, std::to_string(uid));
    tree.usable = tree.path.size() + tree_name_room < disk_path_size;
    if (tree.usable) {
      struct stat st;
      if (stat((tree.path + "/f/f").c_str(), &st) != 0) {
        make_cache_dirs(tree.path.c_str(), 2);
      }
    }
  }
  return tree.usable ? tree.path.c_str() : nullptr;
}

void* request_memory_block(size_t size) {
  const zend_long limit = PG(memory_limit);
  if (limit > 0 && zend_memory_usage(false) + size > static_cast<size_t>(limit)) {
    return nullptr;
  }
  return emalloc(size);
}

uint32_t disk_layout_word() {
  static const uint32_t word = compute_layout_word();
  return word;
}

bool disk_cache_file_name(char* out, const char* cache_dir, const char* key) {
  PHP_MD5_CTX context;
  unsigned char digest[16];
  char hex[33];
  PHP_MD5Init(&context);
  PHP_MD5Update(&context, key, std::strlen(key));
  PHP_MD5Final(digest, &context);
  make_digest(hex, digest);
  return disk_cache_path(out, disk_cache_prefix, cache_dir, hex);
}

int disk_cache_write(CacheEntry* entry) {
  const char* cache_dir = user_cache_dir();
  char path[disk_path_size];
  if (cache_dir == nullptr || !disk_cache_file_name(path, cache_dir, entry->key)) {
    return 0;
  }
  DiskCacheHeader header;
  disk_header_init(&header, process_state.version_words);
  header.size = entry->size;
  header.mtime = entry->mtime;
  header.ts = entry->ts;
  entry->next = entry;  // the reader's relocation base
  entry->layout = disk_layout_word();
  header.crc = crc32(entry, entry->size);
  uint8_t mac[file_mac_size];
  if (!make_file_nonce(header.nonce) ||
      !compute_file_mac(cache_file_key, header.nonce, &header, sizeof header, entry,
                        entry->size, mac)) {
    return 0;
  }
  bool created = false;
  const int written =
      write_cache_file(path, cache_dir, header, entry, entry->size, mac, &created);
  if (!created) {
    log_debug("LANTERNFORGE: Open for write failed for \"%s\": %s\n", path, std::strerror(errno));
  }
  return written;
}

CacheEntry* disk_cache_load(const char* key, const Stat32& stat) {
  const char* cache_dir = user_cache_dir();
  char path[disk_path_size];
  if (cache_dir == nullptr || !disk_cache_file_name(path, cache_dir, key)) {
    return nullptr;
  }
  int fd = -1;
  uint64_t file_size = 0;
  if (open_cache_file(path, cache_dir, &fd, &file_size) != CacheFileOpen::opened) {
    return nullptr;  // absent, or refused and left alone
  }
  LoadRequest request{};
  request.key = key;
  request.stat = stat;
  request.check_mtime = LF_G(check_mtime) && switch_on(cache_header->check_mtime_on);
  request.words = process_state.version_words;
  request.mac_key = &cache_file_key;
  request.layout = disk_layout_word();
  request.relocate = fixup_collecting_class_names;
  request.memory = BlockMemory{take_block, give_back_block, nullptr};
  LoadedBlock loaded;
  const DiskLoad outcome = read_cache_block(fd, file_size, request, &loaded);
  if (load_deletes_file(outcome)) {
    delete_cache_file(path, fd);
  }
  if (outcome == DiskLoad::forged) {
    log_debug("LANTERNFORGE: \"%s\" is not signed with this server's key: deleted\n", path);
  }
  close(fd);
  if (outcome != DiskLoad::loaded) {
    loaded_class_names.clear();
    return nullptr;
  }
  CacheEntry* entry = loaded.entry;
  // Held by the loading request until it ends, whether published or not.
  if (give_class_name_slots(entry, loaded_class_names)) {
    note_own_class_name_entry(entry);
  }
  loaded_class_names.clear();
  use_engine_strings(entry, entry->size);
  entry->reloads = 1;
  entry->ts = loaded.ts;
  entry->serial = 0;  // given on publication
  entry->removed_next = nullptr;
  entry->retired_at = 0;
  entry->owned_blocks = nullptr;
  entry->class_set = nullptr;
  if (loaded.shared) {
    // Hit and held by the loading request.
    set_counters(entry, 1, record_own_hold(entry) ? 0 : 1);
    entry->removed = 0;
    entry->ttl = entry_ttl(LF_G(request_time));
    if (cache_insert(entry) == 1) {
      return entry;
    }
    forget_own_hold(entry);
    // Not published (serial 0): like a block in request memory, the
    // request's release frees it.
  }
  set_counters(entry, 1, 0);
  entry->removed = 1;
  entry->ttl = 0;
  return entry;
}

}  // namespace lf
