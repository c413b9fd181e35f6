#include "cache/file_mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

}  // namespace

bool compute_file_mac(const FileMacKey& key, const void* header, size_t header_size,
                      const void* payload, size_t payload_size, uint8_t out[file_mac_size]) {
  EVP_MAC* algorithm = hmac_algorithm();
  if (key.length == 0 || algorithm == nullptr) {
    return false;
  }
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(algorithm);
  if (context == nullptr) {
    return false;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  size_t written = 0;
  const bool ok =
      EVP_MAC_init(context, key.bytes, key.length, parameters) == 1 &&
      EVP_MAC_update(context, static_cast<const unsigned char*>(header), header_size) == 1 &&
      EVP_MAC_update(context, static_cast<const unsigned char*>(payload), payload_size) == 1 &&
      EVP_MAC_final(context, out, &written, file_mac_size) == 1 && written == file_mac_size;
  EVP_MAC_CTX_free(context);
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
