// Version words: a version text turned into two 32-bit words that cache files
// carry and that a reader compares for equality with its own.
#pragma once

#include <cstdint>

namespace lf {

// Parses "major.minor.build[.sub][-suffix]" (or "major.minor.build<suffix>").
// number = major<<24 | minor<<16 | build<<8 | sub (each but major cut to a
// byte). suffix = kind<<28 | value: kind 1 "revN", 2 "rcN", 3 "betaN", 15 for
// any other suffix (its first four characters, 7 bits each), 0 for none.
void parse_version(const char* text, uint32_t* number, uint32_t* suffix);

// The six words written into, and compared against, every cache file header.
struct VersionWords {
  uint32_t extension_number;
  uint32_t extension_suffix;
  uint32_t php_number;
  uint32_t php_suffix;
  uint32_t zend_number;
  uint32_t zend_suffix;
};

VersionWords compute_version_words(const char* extension_version,
                                   const char* php_version,
                                   const char* zend_version);

}  // namespace lf
