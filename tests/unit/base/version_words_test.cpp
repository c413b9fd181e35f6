/*
 * Checks how a version text becomes two 32-bit words, one for the number and one for the suffix,
 * and that compute_version_words keeps the words of its three texts apart. The number holds one
 * byte per part, so "5.3.18" is 0x05031200. The suffix has its kind in the top four bits.
 */
#include "base/version_words.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
  const char* text;
  uint32_t number;
  uint32_t suffix;
};

// Suffix codes of kind 15 are built from the first four characters of the
// suffix buffer, 7 bits each.
constexpr uint32_t kind15(char c0, char c1, char c2, char c3) {
  return (15u << 28) | ((c0 & 0x7Fu) << 21) | ((c1 & 0x7Fu) << 14) |
         ((c2 & 0x7Fu) << 7) | (c3 & 0x7Fu);
}

// 300 is 0x12C, of which the byte 0x2C stays.
TEST(ParseVersion, GivesTheWordsCacheFilesCarry) {
  const VersionCase cases[] = {
      {"0.9.6.1", 0x00090601u, 0xF60B9CAEu},
      {"5.3.18", 0x05031200u, 0u},
      {"2.3.0", 0x02030000u, 0u},
      // The host's version texts: plain three numbers, no suffix.
      {"8.2.37", 0x08022500u, 0u},
      {"4.2.37", 0x04022500u, 0u},
      // Suffix kinds.
      {"5.3.0-rev7", 0x05030000u, (1u << 28) | 7u},
      {"5.3.0RC2", 0x05030000u, (2u << 28) | 2u},
      {"5.3.0beta3", 0x05030000u, (3u << 28) | 3u},
      {"1.2.3.4-dev", 0x01020304u, kind15('d', 'e', 'v', '\0')},
      {"8.3.0-dev", 0x08030000u, kind15('d', 'e', 'v', '\0')},
      // Minor, build and sub are cut to a byte.
      {"1.300.2", 0x012C0200u, 0u},
      {"", 0u, 0u},
  };
  for (const VersionCase& c : cases) {
    // Both start with all bits set, so a word that parse_version leaves unwritten fails even where
    // 0 is expected.
    uint32_t number = 0xFFFFFFFFu;
    uint32_t suffix = 0xFFFFFFFFu;
    lf::parse_version(c.text, &number, &suffix);
    EXPECT_EQ(number, c.number) << c.text;
    EXPECT_EQ(suffix, c.suffix) << c.text;
  }
}

TEST(ParseVersion, TheKind15CodeOfTheProductVersionComesFromItsText) {
  EXPECT_EQ(kind15('0', '.', '9', '.'), 0xF60B9CAEu);
}

// Of the 1000 characters only the first four reach the code.
TEST(ParseVersion, ALongSuffixDoesNotOverrunItsBuffer) {
  std::string text = "1.2.3-" + std::string(1000, 'x');
  uint32_t number = 0, suffix = 0;
  lf::parse_version(text.c_str(), &number, &suffix);
  EXPECT_EQ(number, 0x01020300u);
  EXPECT_EQ(suffix, kind15('x', 'x', 'x', 'x'));
}

TEST(ComputeVersionWords, KeepsThePairsApart) {
  lf::VersionWords w = lf::compute_version_words("0.9.6.1", "8.2.37", "4.2.37");
  EXPECT_EQ(w.extension_number, 0x00090601u);
  EXPECT_EQ(w.extension_suffix, 0xF60B9CAEu);
  EXPECT_EQ(w.php_number, 0x08022500u);
  EXPECT_EQ(w.php_suffix, 0u);
  EXPECT_EQ(w.zend_number, 0x04022500u);
  EXPECT_EQ(w.zend_suffix, 0u);
}

}  // namespace
