#include "cache/file_mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace lf {
namespace {

// What the derived key is for: a key derived under another label (for
// another purpose) is another key.
constexpr char derivation_label[] = "lanternforge cache file MAC: GMAC AES-256-GCM";
constexpr size_t derived_key_size = 32;  // AES-256

// Fetching an algorithm is the library's slow step; each is fetched once
// per process and the handle is shared by every thread (it is immutable).
EVP_MAC* gmac_algorithm() {
  static EVP_MAC* algorithm = nullptr;
  static std::once_flag fetched;
  std::call_once(fetched, [] { algorithm = EVP_MAC_fetch(nullptr, "GMAC", nullptr); });
  return algorithm;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* algorithm = nullptr;
  static std::once_flag fetched;
  std::call_once(fetched, [] { algorithm = EVP_KDF_fetch(nullptr, "HKDF", nullptr); });
  return algorithm;
}

struct ContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// HKDF-SHA-256 of the secret (no salt), labelled with the key's purpose.
bool derive_key(const FileMacKey& key, uint8_t out[derived_key_size]) {
  EVP_KDF* algorithm = hkdf_algorithm();
  if (algorithm == nullptr) {
    return false;
  }
  std::unique_ptr<EVP_KDF_CTX, ContextFree> context(EVP_KDF_CTX_new(algorithm));
  if (context == nullptr) {
    return false;
  }
  char digest[] = "SHA256";
  uint8_t secret[FileMacKey::max_length];
  std::memcpy(secret, key.bytes, key.length);
  char label[sizeof derivation_label];
  std::memcpy(label, derivation_label, sizeof label);
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, key.length),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, label, sizeof label - 1),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(context.get(), out, derived_key_size, parameters) == 1;
  OPENSSL_cleanse(secret, sizeof secret);
  return ok;
}

// The calling thread's context, keyed with the key derived from `key`: made
// (and keyed, which derives the key and computes the cipher's key schedule
// and hash key) when the thread first computes a MAC or the secret changed,
// then only given the next nonce for each MAC.
struct KeyedContext {
  std::unique_ptr<EVP_MAC_CTX, ContextFree> context;
  FileMacKey key;
};

thread_local KeyedContext keyed;

EVP_MAC_CTX* context_for(const FileMacKey& key, const uint8_t nonce[file_nonce_size]) {
  uint8_t iv[file_nonce_size];
  std::memcpy(iv, nonce, sizeof iv);
  if (keyed.context != nullptr && keyed.key.length == key.length &&
      std::memcmp(keyed.key.bytes, key.bytes, key.length) == 0) {
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, iv, sizeof iv),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_init(keyed.context.get(), nullptr, 0, parameters) == 1
               ? keyed.context.get()
               : nullptr;
  }
  keyed.context.reset();
  EVP_MAC* algorithm = gmac_algorithm();
  if (algorithm == nullptr) {
    return nullptr;
  }
  std::unique_ptr<EVP_MAC_CTX, ContextFree> context(EVP_MAC_CTX_new(algorithm));
  uint8_t derived[derived_key_size];
  if (context == nullptr || !derive_key(key, derived)) {
    return nullptr;
  }
  char cipher[] = "AES-256-GCM";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, iv, sizeof iv),
      OSSL_PARAM_construct_end(),
  };
  const bool keyed_now =
      EVP_MAC_init(context.get(), derived, sizeof derived, parameters) == 1;
  OPENSSL_cleanse(derived, sizeof derived);
  if (!keyed_now) {
    return nullptr;
  }
  keyed.context = std::move(context);
  keyed.key = key;
  return keyed.context.get();
}

}  // namespace

bool prepare_file_mac() {
  return gmac_algorithm() != nullptr && hkdf_algorithm() != nullptr;
}

bool make_file_nonce(uint8_t out[file_nonce_size]) {
  return RAND_bytes(out, static_cast<int>(file_nonce_size)) == 1;
}

bool compute_file_mac(const FileMacKey& key, const uint8_t nonce[file_nonce_size],
                      const void* header, size_t header_size, const void* payload,
                      size_t payload_size, uint8_t out[file_mac_size]) {
  if (key.length == 0) {
    return false;
  }
  EVP_MAC_CTX* context = context_for(key, nonce);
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

bool file_mac_matches(const FileMacKey& key, const uint8_t nonce[file_nonce_size],
                      const void* header, size_t header_size, const void* payload,
                      size_t payload_size, const uint8_t mac[file_mac_size]) {
  uint8_t expected[file_mac_size];
  return compute_file_mac(key, nonce, header, header_size, payload, payload_size,
                          expected) &&
         CRYPTO_memcmp(expected, mac, file_mac_size) == 0;
}

}  // namespace lf
