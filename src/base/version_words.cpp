/*
 * Packs version texts into pairs of 32-bit words. compute_version_words runs parse_version on each
 * of its three texts; that reads the numbers, picks the suffix text by the character behind the
 * third number, and has suffix_code turn it into the second word. Nothing reports an error: a
 * number that does not parse stays 0.
 */
#include "base/version_words.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace lf {
namespace {

uint32_t suffix_code(const char* suffix) {
  if (suffix[0] == '\0') {
    return 0;
  }
  uint32_t kind;
  unsigned value = 0;
  // Prefixes match in either case, and a missing number leaves the value 0: "RC3" gives
  // 0x20000003, a bare "beta" 0x30000000.
  if (strncasecmp(suffix, "rev", 3) == 0) {
    kind = 1;
    std::sscanf(suffix + 3, "%u", &value);
  } else if (strncasecmp(suffix, "rc", 2) == 0) {
    kind = 2;
    std::sscanf(suffix + 2, "%u", &value);
  } else if (strncasecmp(suffix, "beta", 4) == 0) {
    kind = 3;
    std::sscanf(suffix + 4, "%u", &value);
  } else {
    // The first four bytes; the buffer is zero-filled behind a shorter text.
    const auto* c = reinterpret_cast<const unsigned char*>(suffix);
    // Four 7-bit characters exactly fill the 28 bits below the kind: "dev", with a zero fourth
    // byte, gives 0xFC997B00.
    kind = 15;
    value = ((c[0] & 0x7Fu) << 21) | ((c[1] & 0x7Fu) << 14) |
            ((c[2] & 0x7Fu) << 7) | (c[3] & 0x7Fu);
  }
  return (kind << 28) | (value & 0x0FFFFFFFu);
}

}  // namespace

void parse_version(const char* text, uint32_t* number, uint32_t* suffix) {
  // The suffix buffer starts as a copy of the whole text: a "x.y.z.w" text
  // without "-suffix" keeps it, which is what makes "0.9.6.1" a kind-15 code.
  char suffix_buffer[256] = {};
  char rest[255] = {};
  std::strncpy(suffix_buffer, text, 255);

  unsigned major = 0, minor = 0, build = 0, sub = 0;
  std::sscanf(text, "%u.%u.%u%254s", &major, &minor, &build, rest);

  if (rest[0] == '.') {
    std::sscanf(rest, ".%u-%255s", &sub, suffix_buffer);
  } else if (rest[0] == '-') {
    std::memset(suffix_buffer, 0, sizeof suffix_buffer);
    std::strncpy(suffix_buffer, rest + 1, 255);
  } else {
    std::memset(suffix_buffer, 0, sizeof suffix_buffer);
    std::strncpy(suffix_buffer, rest, 255);
  }

  *number = (static_cast<uint32_t>(major) << 24) | ((minor & 0xFFu) << 16) |
            ((build & 0xFFu) << 8) | (sub & 0xFFu);
  *suffix = suffix_code(suffix_buffer);
}

VersionWords compute_version_words(const char* extension_version,
                                   const char* php_version,
                                   const char* zend_version) {
  VersionWords words{};
  parse_version(extension_version, &words.extension_number,
                &words.extension_suffix);
  parse_version(php_version, &words.php_number, &words.php_suffix);
  parse_version(zend_version, &words.zend_number, &words.zend_suffix);
  return words;
}

}  // namespace lf
