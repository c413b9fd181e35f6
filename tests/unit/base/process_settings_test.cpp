/*
 * Checks the parsers of single settings with tables of texts and expected values.
 * parse_int_setting takes what it can read and ignores the rest, whereas parse_shm_size and
 * parse_optimization_level refuse a text that is not wholly valid and report it through a pointer.
 * parse_shm_only has no such report and turns whatever it does not know into 0.
 */
#include "base/process_settings.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(ParseIntSetting, ReadsNumbersAndSizeSuffixes) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"64", 64},
      {"-3", -3},
      {"0x10", 16},   // base 0: hex
      {"010", 8},     // base 0: octal
      {"2k", 2048},
      {"2K", 2048},
      {"3m", 3 * 1048576},
      {"1G", 1073741824},
      {"12abc", 12},  // trailing junk is ignored by strtol
      {"abc", 0},
      {"", 0},
      // 4G does not fit 32 bits: it wraps to 0, as the classic parser did.
      {"4G", 0},
      // 64M shifted left by 20 bits later wraps; the value itself is exact.
      {"64M", 64 * 1048576},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lf::parse_int_setting(c.text, std::strlen(c.text)), c.value)
        << '"' << c.text << '"';
  }
}

// A G suffix multiplies by 1024, so "3g" is 3072. The largest size accepted is 4095, which is why
// "4G", being 4096, is refused.
TEST(ParseShmSize, MegabytesWithAnMOrGSuffixOrNoneAndNothingElse) {
  const struct {
    const char* text;
    int32_t megabytes;  // 0: the default
    bool refused;
  } cases[] = {
      {"", 0, false},      {"0", 0, false},        {"64", 64, false},
      {"64M", 64, false},  {"16m", 16, false},     {"2048", 2048, false},
      {"1G", 1024, false}, {"3g", 3072, false},    {"4095", 4095, false},
      {"4096", 0, true},   {"4097", 0, true},      {"4G", 0, true},
      {"100000G", 0, true}, {"99999999999999999999", 0, true},
      {"-1", 0, true},     {"abc", 0, true},       {"64K", 0, true},
      {"64MB", 0, true},   {"0x40", 0, true},      {" 64", 0, true},
      {"64 ", 0, true},
  };
  for (const auto& c : cases) {
    // Starts as null because a refused text and an empty one both return 0; only this pointer
    // tells them apart.
    const char* refused = nullptr;
    EXPECT_EQ(lf::parse_shm_size(c.text, &refused), c.megabytes) << '"' << c.text << '"';
    EXPECT_EQ(refused != nullptr, c.refused) << '"' << c.text << '"';
  }
}

// The prefix chooses the base, so "017" is 1 * 8 + 7 = 15 and "08" is refused, 8 being no octal
// digit. Values end at 0x7FFFFFFF. A refused text gives the default level, but "0" is a valid mask
// of its own.
TEST(ParseOptimizationLevel, AMaskInDecimalOrHexadecimalAloneOrTheDefault) {
  constexpr uint32_t def = lf::default_optimization_level;
  const struct {
    const char* text;
    uint32_t level;
    bool refused;
  } cases[] = {
      {"", def, false},           {"0", 0, false},
      {"0x7FFEBFFF", 0x7FFEBFFF, false}, {"0x7ffebfff", 0x7FFEBFFF, false},
      {"0X1", 1, false},          {"2147483647", 0x7FFFFFFF, false},
      {"0x7FFFFFFF", 0x7FFFFFFF, false}, {"017", 15, false},
      {"0x80000000", def, true},  {"0xFFFFFFFFFFFFFFFFFF", def, true},
      {"-1", def, true},          {"+1", def, true},
      {" 1", def, true},          {"1 ", def, true},
      {"0x", def, true},          {"0xG", def, true},
      {"12abc", def, true},       {"all", def, true},
      {"08", def, true},
  };
  for (const auto& c : cases) {
    const char* refused = nullptr;
    EXPECT_EQ(lf::parse_optimization_level(c.text, &refused), c.level) << '"' << c.text << '"';
    EXPECT_EQ(refused != nullptr, c.refused) << '"' << c.text << '"';
  }
}

// A number keeps only its low eight bits: 256 is 0x100 and gives 0, 257 is 0x101 and gives 1.
TEST(ParseShmOnly, OnlyTheWholeWordOnOrANumberSwitchesItOn) {
  const struct {
    const char* text;
    uint8_t value;
  } cases[] = {
      {"on", 1}, {"ON", 1}, {"oN", 1}, {"1", 1},   {"0", 0},
      {"off", 0}, {"yes", 0}, {"true", 0}, {"onx", 0}, {"o", 0},
      {"256", 0},  // cut to one byte
      {"257", 1}, {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lf::parse_shm_only(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
