// libFuzzer target over the whole load path of a cache file: the MAC, the
// header's checks, the payload's size, the layout word and key, the check of
// the whole block and its relocation, on the real engine (embed SAPI).
//
// Input: a mode byte, then bytes. Mode bit 0 clear: the bytes are a payload,
// and the target puts a correct header in front (this build's version words,
// size and CRC) and the payload's own size into its size field, and signs
// the file, so that mutations reach the block's checks instead of stopping
// at the MAC. Bit 0 set: the bytes are a whole cache file, taken as they are
// (bit 1 clear: the MAC's refusals) or with their last 16 bytes replaced by
// the MAC of the rest under the header's nonce (bit 1 set: the header's
// checks).
//
// With LF_FUZZ_WRITE_SEEDS=DIR and LF_FUZZ_SEED_SCRIPTS=a.php:b.php the
// target compiles each script, stores it into a block with the extension's
// store and writes it to DIR as a seed of each mode, then exits.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "php.h"
#include "sapi/embed/php_embed.h"
}

#include "cache/disk_file.h"
#include "restore/fixup_block.h"
#include "store/lf_store.h"

namespace {

const lf::VersionWords words = lf::compute_version_words("0.9.6.1", PHP_VERSION, ZEND_VERSION);

const lf::FileMacKey& fuzz_key() {
  static const lf::FileMacKey key = [] {
    lf::FileMacKey k;
    std::memset(k.bytes, 0x5a, 32);
    k.length = 32;
    return k;
  }();
  return key;
}

// Replaces the file's last 16 bytes by the MAC of the bytes before them,
// under the nonce the header holds.
std::vector<uint8_t> signed_file(std::vector<uint8_t> file) {
  const size_t framing = sizeof(lf::DiskCacheHeader) + lf::file_mac_size;
  if (file.size() < framing) {
    return file;
  }
  const size_t payload = file.size() - framing;
  const uint8_t* nonce = file.data() + offsetof(lf::DiskCacheHeader, nonce);
  if (!lf::compute_file_mac(fuzz_key(), nonce, file.data(), sizeof(lf::DiskCacheHeader),
                            file.data() + sizeof(lf::DiskCacheHeader), payload,
                            file.data() + file.size() - lf::file_mac_size)) {
    std::abort();
  }
  return file;
}

void* take(size_t size, bool* shared, void*) {
  *shared = false;
  return std::malloc(size);
}
void give_back(void* block, bool, void*) { std::free(block); }

std::vector<uint8_t> with_header(std::vector<uint8_t> payload) {
  payload.resize((payload.size() + 7) & ~size_t{7});
  const auto size = static_cast<uint32_t>(payload.size());
  if (payload.size() >= offsetof(lf::CacheEntry, size) + 4) {
    std::memcpy(&payload[offsetof(lf::CacheEntry, size)], &size, 4);
  }
  lf::DiskCacheHeader header{};
  lf::disk_header_init(&header, words);
  header.size = size;
  header.crc = lf::crc32(payload.data(), payload.size());
  std::vector<uint8_t> file(sizeof header);
  std::memcpy(file.data(), &header, sizeof header);
  file.insert(file.end(), payload.begin(), payload.end());
  file.resize(file.size() + lf::file_mac_size);
  return signed_file(std::move(file));
}

// The key and layout word the file's block claims, so that the load goes on
// to the block's checks; "-" and 0 when the file has none.
void claims_of(const std::vector<uint8_t>& file, std::string* key, uint32_t* layout) {
  *key = "-";
  *layout = 0;
  const size_t entry_at = sizeof(lf::DiskCacheHeader);
  const size_t key_at = entry_at + offsetof(lf::CacheEntry, key);
  if (file.size() > key_at) {
    std::memcpy(layout, &file[entry_at + offsetof(lf::CacheEntry, layout)], 4);
    const auto* start = reinterpret_cast<const char*>(&file[key_at]);
    const void* end = std::memchr(start, '\0', file.size() - key_at);
    if (end != nullptr) {
      key->assign(start, static_cast<const char*>(end));
    }
  }
}

lf::DiskLoad load(const std::vector<uint8_t>& file) {
  const int fd = memfd_create("lf-fuzz", 0);
  if (fd < 0) {
    std::abort();
  }
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }
  std::string key;
  lf::LoadRequest request{};
  claims_of(file, &key, &request.layout);
  request.key = key.c_str();
  request.check_mtime = false;
  request.words = words;
  request.mac_key = &fuzz_key();
  request.relocate = lf::fixup_block;
  request.memory = lf::BlockMemory{take, give_back, nullptr};
  lf::LoadedBlock loaded;
  const lf::DiskLoad outcome = lf::read_cache_block(fd, file.size(), request, &loaded);
  if (outcome == lf::DiskLoad::loaded) {
    // Relocated: every pointer now lies in the block; walk it again the way
    // the checks do, so that a relocation that broke one shows.
    const size_t size = loaded.entry->size;
    loaded.entry->next = loaded.entry;
    if (!lf::fixup_block(loaded.entry, size)) {
      std::fprintf(stderr, "a relocated block fails its own checks\n");
      std::abort();
    }
    std::free(loaded.entry);
  }
  close(fd);
  return outcome;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(out);
}

// A block of the extension's store for the script, as written to a file.
std::vector<uint8_t> block_of(const char* script) {
  std::vector<uint8_t> block;
  const uint32_t functions_before = zend_hash_num_elements(CG(function_table));
  const uint32_t classes_before = zend_hash_num_elements(CG(class_table));
  zend_file_handle handle;
  zend_stream_init_filename(&handle, script);
  zend_op_array* op_array = nullptr;
  // The compile's messages go into the block, as the cache stores them.
  zend_begin_record_errors();
  zend_try { op_array = zend_compile_file(&handle, ZEND_INCLUDE); }
  zend_end_try();
  EG(record_errors) = false;
  zend_destroy_file_handle(&handle);
  if (op_array == nullptr) {
    zend_free_recorded_errors();
    return block;
  }
  const lf::CompileWarnings warnings{EG(errors), EG(num_errors)};
  HashTable functions;
  zend_hash_init(&functions, 8, nullptr, nullptr, 0);
  uint32_t position = 0;
  zend_string* name;
  zval* function;
  ZEND_HASH_FOREACH_STR_KEY_VAL(CG(function_table), name, function) {
    if (position++ >= functions_before && name != nullptr) {
      zend_hash_add(&functions, name, function);
    }
  }
  ZEND_HASH_FOREACH_END();
  // The script's classes, as far as the compile left them unlinked or
  // linked without a parent (others make the script unstorable).
  HashTable classes;
  zend_hash_init(&classes, 8, nullptr, nullptr, 0);
  position = 0;
  ZEND_HASH_FOREACH_STR_KEY_VAL(CG(class_table), name, function) {
    if (position++ >= classes_before && name != nullptr) {
      zend_hash_add(&classes, name, function);
    }
  }
  ZEND_HASH_FOREACH_END();
  const size_t size = lf::calc_script_size(script, op_array, &functions, &classes, warnings);
  if (size != 0) {
    block.assign(size, 0);
    auto* entry = reinterpret_cast<lf::CacheEntry*>(block.data());
    if (lf::copy_script(entry, size, script, std::strlen(script), op_array, &functions,
                        &classes, warnings) != size) {
      std::fprintf(stderr, "seed: the copy of %s differs from its measure\n", script);
      std::_Exit(1);
    }
    entry->size = static_cast<uint32_t>(size);
    entry->next = entry;
    // A copy given less room than it needs refuses, and never writes past
    // the room it was given.
    constexpr size_t guard = 64;
    std::vector<uint8_t> short_block(size - 8 + guard, 0xA5);
    std::memset(short_block.data(), 0, size - 8);
    if (lf::copy_script(reinterpret_cast<lf::CacheEntry*>(short_block.data()), size - 8, script,
                        std::strlen(script), op_array, &functions, &classes, warnings) != 0 ||
        std::any_of(short_block.end() - guard, short_block.end(),
                    [](uint8_t b) { return b != 0xA5; })) {
      std::fprintf(stderr, "seed: a copy of %s into too small a block was not refused in bounds\n",
                   script);
      std::_Exit(1);
    }
  }
  zend_free_recorded_errors();
  zend_hash_destroy(&functions);
  zend_hash_destroy(&classes);
  return block;
}

void write_seeds(const char* dir, const char* scripts) {
  std::string list = scripts;
  size_t start = 0;
  int written = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    const std::string script = list.substr(start, end - start);
    start = end + 1;
    if (script.empty()) {
      continue;
    }
    std::vector<uint8_t> block = block_of(script.c_str());
    if (block.empty()) {
      std::fprintf(stderr, "seed: %s cannot be stored\n", script.c_str());
      continue;
    }
    std::vector<uint8_t> file = with_header(block);
    const std::string base = std::string(dir) + "/seed-" + std::to_string(written++);
    std::vector<uint8_t> raw{3};
    raw.insert(raw.end(), file.begin(), file.end());
    write_file(base + "-file", raw);
    std::vector<uint8_t> payload{0};
    payload.insert(payload.end(), block.begin(), block.end());
    write_file(base + "-payload", payload);
    if (load(file) != lf::DiskLoad::loaded) {
      int line = 0;
      std::vector<uint8_t> copy = block;
      lf::fixup_block(reinterpret_cast<lf::CacheEntry*>(copy.data()), copy.size(), &line);
      std::fprintf(stderr, "seed: the block of %s does not load (check at line %d)\n",
                   script.c_str(), line);
      std::_Exit(1);
    }
  }
  std::printf("wrote %d seeds of each mode to %s\n", written, dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  php_embed_module.php_ini_ignore = 1;
  if (php_embed_init(0, nullptr) != SUCCESS) {
    std::fprintf(stderr, "the embed SAPI did not start\n");
    std::exit(1);
  }
  // The engine's own start-up allocations go back before the leak check.
  std::atexit(php_embed_shutdown);
  const char* seed_dir = std::getenv("LF_FUZZ_WRITE_SEEDS");
  if (seed_dir != nullptr) {
    write_seeds(seed_dir, std::getenv("LF_FUZZ_SEED_SCRIPTS") ? std::getenv("LF_FUZZ_SEED_SCRIPTS")
                                                              : "");
    // The compiled scripts stay with the engine, which is not shut down.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::vector<uint8_t> bytes(data + 1, data + size);
  switch (data[0] & 3) {
    case 1:
      load(bytes);
      break;
    case 3:
      load(signed_file(std::move(bytes)));
      break;
    default:
      load(with_header(std::move(bytes)));
  }
  return 0;
}
