// asctime's text of a time, computed with arithmetic only, so that a signal
// handler may format it: no time-zone lock, no allocation. The zone's offset
// is looked up beforehand (ZoneOffsetCache). Host-independent.
#pragma once

#include <cstdint>

namespace lf {

// Bytes of asctime's text with its line break and terminating zero, for
// years 1000 to 9999.
constexpr int asctime_text_size = 26;

// Writes "Www Mmm dd hh:mm:ss yyyy\n" and a zero, as asctime does, for the
// broken-down time of `local_seconds`: seconds since 1970-01-01 00:00:00 of
// the local calendar (a UTC time plus its zone's offset).
void format_asctime(int64_t local_seconds, char out[asctime_text_size]);

// The local zone's offset from UTC, asked of the system (localtime_r) once
// per 15-minute span of the times given. Zones in use today have offsets of
// whole quarter hours and change at quarter-hour local times, so their
// changes fall on span boundaries; a change off that grid would show in the
// offset up to 15 minutes late.
// Zero-filled (value-initialized, or in zeroed globals), it knows nothing yet.
class ZoneOffsetCache {
 public:
  // The offset in seconds at `utc_seconds`. Inline: asked at every request
  // start, mostly within the span asked last.
  int64_t offset_at(int64_t utc_seconds) {
    if (known_ && utc_seconds >= span_start_ && utc_seconds - span_start_ < span) {
      return offset_;
    }
    return offset_in_new_span(utc_seconds);
  }

 private:
  static constexpr int64_t span = 15 * 60;
  int64_t offset_in_new_span(int64_t utc_seconds);
  bool known_;
  int64_t span_start_;  // of the span the offset was asked for
  int64_t offset_;
};

}  // namespace lf
