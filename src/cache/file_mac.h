// The MAC of a cache file: GMAC (AES-256-GCM with no plaintext, OpenSSL's
// libcrypto) over the file's header and payload, under a key derived from
// the server's secret with HKDF-SHA-256, and a 96-bit nonce of the file's
// own that its header carries. It follows the payload in the file. A reader
// checks it before anything else in the file, so that a file planted by
// someone who can write to the cache tree but does not know the key is never
// read further. Host-independent.
//
// GMAC is only sound while no nonce repeats under one key: every file write
// draws a fresh random nonce (make_file_nonce), so two files share one with
// a chance of about n^2 / 2^97 after n writes (below 2^-32 for 2^32 writes
// under one secret, the bound the GCM standard sets for random nonces).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

constexpr size_t file_mac_size = 16;
constexpr size_t file_nonce_size = 12;

// The server's secret; `length` 0 means there is none. The MAC key is
// derived from it; the secret itself keys nothing.
struct FileMacKey {
  static constexpr size_t max_length = 64;
  uint8_t bytes[max_length] = {};
  size_t length = 0;
};

// Fetches the library's algorithms now, so that no later MAC pays for
// them: called at start-up, before a server forks its workers. False when
// the library lacks GMAC or HKDF (no MAC can then be computed).
bool prepare_file_mac();

// Fills `out` with a fresh random nonce for a file about to be written;
// false when the library's random generator fails (no file is written).
bool make_file_nonce(uint8_t out[file_nonce_size]);

// Computes the MAC of `header` followed by `payload` under `nonce` into
// `out`. Keeps a context keyed with the key derived from `key` for the
// calling thread, used again while the secret stays the same. False when the
// library fails (no key, or no memory): the caller writes no file.
bool compute_file_mac(const FileMacKey& key, const uint8_t nonce[file_nonce_size],
                      const void* header, size_t header_size, const void* payload,
                      size_t payload_size, uint8_t out[file_mac_size]);

// True when `mac` is the MAC of `header` and `payload` under `nonce`;
// compared in constant time.
bool file_mac_matches(const FileMacKey& key, const uint8_t nonce[file_nonce_size],
                      const void* header, size_t header_size, const void* payload,
                      size_t payload_size, const uint8_t mac[file_mac_size]);

}  // namespace lf
