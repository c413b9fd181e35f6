/*
 * Formats a local time as asctime's fixed-width text and looks up the zone offset needed to get
 * that local time from UTC. The two steps are separate because localtime_r may take a lock,
 * whereas the formatting only calculates and writes to the caller's buffer.
 */
#include "base/asctime_text.h"

#include <chrono>
#include <ctime>

namespace lf {
namespace {

// Floor division, for times before 1970.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Needs a value from 0 to 99; anything else would give characters that are not digits.
void put_two(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void format_asctime(int64_t local_seconds, char out[asctime_text_size]) {
  static constexpr char day_names[] = "SunMonTueWedThuFriSat";
  static constexpr char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Rounding down keeps the second of the day within 0 to 86399: -1 gives day -1 and second 86399,
  // printed as 23:59:59 on 31 December 1969.
  const int64_t days = floor_div(local_seconds, 86400);
  const int64_t second_of_day = local_seconds - days * 86400;
  // The calendar's arithmetic, which neither locks nor allocates.
  const std::chrono::sys_days day_point{std::chrono::days{days}};
  const std::chrono::year_month_day date{day_point};
  const int day = static_cast<int>(static_cast<unsigned>(date.day()));
  const int month = static_cast<int>(static_cast<unsigned>(date.month()));
  const int64_t year = static_cast<int>(date.year());
  const int weekday = static_cast<int>(std::chrono::weekday{day_point}.c_encoding());

  for (int i = 0; i < 3; ++i) {
    out[i] = day_names[weekday * 3 + i];
    out[4 + i] = month_names[(month - 1) * 3 + i];
  }
  out[3] = ' ';
  out[7] = ' ';
  out[8] = day < 10 ? ' ' : static_cast<char>('0' + day / 10);
  out[9] = static_cast<char>('0' + day % 10);
  out[10] = ' ';
  const int hour = static_cast<int>(second_of_day / 3600);
  const int minute = static_cast<int>(second_of_day / 60 % 60);
  put_two(out + 11, hour);
  out[13] = ':';
  put_two(out + 14, minute);
  out[16] = ':';
  put_two(out + 17, static_cast<int>(second_of_day % 60));
  out[19] = ' ';
  // Clamped so that the two pairs below make exactly four digits: 2024 gives 20 and 24, 12345
  // gives 99 and 99.
  const int y = static_cast<int>(year < 1000 ? 1000 : year > 9999 ? 9999 : year);
  put_two(out + 20, y / 100);
  put_two(out + 22, y % 100);
  out[24] = '\n';
  out[25] = '\0';
}

// Asks for the offset at the start of the span rather than at the given time, so the answer does
// not depend on which time in the span came first: 1000 falls in the span from 900 to 1799.
int64_t ZoneOffsetCache::offset_in_new_span(int64_t utc_seconds) {
  const int64_t start = floor_div(utc_seconds, span) * span;
  const time_t at = static_cast<time_t>(start);
  struct tm local {};
  if (localtime_r(&at, &local) == nullptr) {
    return offset_;  // asked again next time
  }
  offset_ = local.tm_gmtoff;
  span_start_ = start;
  known_ = true;
  return offset_;
}

}  // namespace lf
