#include "cache/file_mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace lf {
namespace {

// Fetching the algorithm is the library's slow step; it is done once per
// process and the handle is shared by every thread (it is immutable).
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* algorithm = nullptr;
  static std::once_flag fetched;
  std::call_once(fetched, [] { algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr); });
  return algorithm;
}

struct ContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// The calling thread's context, keyed with `key`: made (and keyed) when the
// thread first computes a MAC or the key changed, then only started again
// for each MAC, which spares allocating it and hashing the key's pads.
struct KeyedContext {
  std::unique_ptr<EVP_MAC_CTX, ContextFree> context;
  FileMacKey key;
};

thread_local KeyedContext keyed;

EVP_MAC_CTX* context_for(const FileMacKey& key) {
  if (keyed.context != nullptr && keyed.key.length == key.length &&
      std::memcmp(keyed.key.bytes, key.bytes, key.length) == 0) {
    return EVP_MAC_init(keyed.context.get(), nullptr, 0, nullptr) == 1
               ? keyed.context.get()
               : nullptr;
  }
  keyed.context.reset();
  EVP_MAC* algorithm = hmac_algorithm();
  if (algorithm == nullptr) {
    return nullptr;
  }
  std::unique_ptr<EVP_MAC_CTX, ContextFree> context(EVP_MAC_CTX_new(algorithm));
  if (context == nullptr) {
    return nullptr;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(context.get(), key.bytes, key.length, parameters) != 1) {
    return nullptr;
  }
  keyed.context = std::move(context);
  keyed.key = key;
  return keyed.context.get();
}

}  // namespace

bool prepare_file_mac() { return hmac_algorithm() != nullptr; }

bool compute_file_mac(const FileMacKey& key, const void* header, size_t header_size,
                      const void* payload, size_t payload_size,
                      uint8_t out[file_mac_size]) {
  if (key.length == 0) {
    return false;
  }
  EVP_MAC_CTX* context = context_for(key);
  if (context == nullptr) {
    return false;
  }
  size_t written = 0;
  const bool ok = EVP_MAC_update(context, static_cast<const unsigned char*>(header),
                                 header_size) == 1 &&
                  EVP_MAC_update(context, static_cast<const unsigned char*>(payload),
                                 payload_size) == 1 &&
                  EVP_MAC_final(context, out, &written, file_mac_size) == 1 &&
                  written == file_mac_size;
  if (!ok) {
    keyed.context.reset();  // made again for the next MAC
  }
  return ok;
}

bool file_mac_matches(const FileMacKey& key, const void* header, size_t header_size,
                      const void* payload, size_t payload_size,
                      const uint8_t mac[file_mac_size]) {
  uint8_t expected[file_mac_size];
  return compute_file_mac(key, header, header_size, payload, payload_size, expected) &&
         CRYPTO_memcmp(expected, mac, file_mac_size) == 0;
}

}  // namespace lf
