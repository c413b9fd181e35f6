/*
 * Compares lf::format_asctime with the C library's gmtime_r and asctime_r, on chosen edges and on
 * pseudo-random times, and checks the offsets ZoneOffsetCache gives around a daylight-saving
 * change. The zone test changes TZ for the whole process and puts it back at its end.
 */
#include "base/asctime_text.h"

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string system_asctime(int64_t seconds) {
  const time_t at = static_cast<time_t>(seconds);
  struct tm broken {};
  char text[64];
  EXPECT_NE(gmtime_r(&at, &broken), nullptr);
  EXPECT_NE(asctime_r(&broken, text), nullptr);
  return text;
}

std::string ours(int64_t seconds) {
  char text[lf::asctime_text_size];
  lf::format_asctime(seconds, text);
  return text;
}

TEST(FormatAsctime, WritesWhatTheSystemWritesForTheSameBrokenDownTime) {
  // Edges of days, months, leap days and centuries, before and after 1970.
  const int64_t edges[] = {0,          -1,          86399,       86400,      951782399,
                           951782400,  951868800,   4107542399,  4107542400, 4294967295,
                           -86400 * 366, 1709164800, 2147483647, 2147483648, -2208988800};
  for (int64_t t : edges) {
    EXPECT_EQ(ours(t), system_asctime(t)) << t;
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // The range is -2^31 up to 2^33 - 2^31 - 1, so times before 1970 and beyond 32 bits both
    // occur; the fixed seed repeats the same times in every run.
    const int64_t t = static_cast<int64_t>(random() % (int64_t{1} << 33)) - (int64_t{1} << 31);
    ASSERT_EQ(ours(t), system_asctime(t)) << t;
  }
}

TEST(ZoneOffsetCache, GivesTheZonesOffsetAcrossAChangeOfIt) {
  const char* saved = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the text getenv points to.
  const std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  lf::ZoneOffsetCache cache{};
  const int64_t summer_starts = 1711846800;  // 2024-03-31 01:00 UTC
  EXPECT_EQ(cache.offset_at(summer_starts - 1), 3600);
  EXPECT_EQ(cache.offset_at(summer_starts - 900), 3600);
  EXPECT_EQ(cache.offset_at(summer_starts), 7200);
  EXPECT_EQ(cache.offset_at(summer_starts + 899), 7200);
  // Going back across the change after a summer answer must not return the remembered 7200.
  EXPECT_EQ(cache.offset_at(summer_starts - 1), 3600);
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
