// The MAC of a cache file: HMAC-SHA-256 (OpenSSL's libcrypto) over the
// file's header and payload, keyed by the server's secret. It follows the
// payload in the file. A reader checks it before anything else in the file,
// so that a file planted by someone who can write to the cache tree but does
// not know the key is never read further. Host-independent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

constexpr size_t file_mac_size = 32;

// The server's secret; `length` 0 means there is none.
struct FileMacKey {
  static constexpr size_t max_length = 64;
  uint8_t bytes[max_length] = {};
  size_t length = 0;
};

// Fetches the library's algorithm now, so that no later MAC pays for it:
// called at start-up, before a server forks its workers. False when the
// library has no HMAC (no MAC can then be computed).
bool prepare_file_mac();

// Computes the MAC of `header` followed by `payload` into `out`. Keeps a
// context keyed with `key` for the calling thread, used again while the key
// stays the same. False when
// the library fails (no key, or no memory): the caller writes no file.
bool compute_file_mac(const FileMacKey& key, const void* header, size_t header_size,
                      const void* payload, size_t payload_size, uint8_t out[file_mac_size]);

// True when `mac` is the MAC of `header` and `payload`; compared in constant
// time.
bool file_mac_matches(const FileMacKey& key, const void* header, size_t header_size,
                      const void* payload, size_t payload_size,
                      const uint8_t mac[file_mac_size]);

}  // namespace lf
