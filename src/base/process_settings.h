// Process-wide settings: one copy per process, written by the settings
// handlers at start-up (all of them are system-only), read everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lf {

// The engine's default pass mask (its DEFAULT_OPTIMIZATION_LEVEL).
constexpr uint32_t default_optimization_level = 0x7FFEBFFF;

struct ProcessSettings {
  int32_t shm_size = 0;          // megabytes; 0 selects the default size
  int32_t shm_max = 0;           // accepted and stored; nothing reads it
  int32_t shm_ttl = 0;           // seconds an entry lives after its last use
  int32_t shm_prune_period = 0;  // seconds between prunes on a full segment
  int32_t debug = 0;             // bit 0: log on; above 0: mtime warning
  uint8_t shm_only = 0;          // 1: no disk cache
  // 1: a cached script is served only to a process that may read its file.
  uint8_t check_permission = 1;
  // The engine's optimizer passes run over scripts compiled for the cache, a
  // mask in the engine's pass numbering; 0: only the designed passes.
  uint32_t optimization_level = default_optimization_level;
};

extern ProcessSettings process_settings;

// An integer setting's text as the engine's classic integer parser read it:
// strtol in base 0, then times 1024 once, twice or three times for a trailing
// K, M or G in either case, all in 32-bit arithmetic that wraps.
int32_t parse_int_setting(const char* text, size_t length);

// The shm_size setting, in megabytes: a plain decimal number of megabytes,
// or one with a suffix M (megabytes) or G (gigabytes), of 1 to 4095 MiB in
// all; empty or 0 for the default. Anything else (a negative number, another
// suffix or trailing text, a size of 4 GiB or more, which the segment's
// 32-bit sizes cannot hold) is refused: the result is 0, the default, and
// *refused says why.
int32_t parse_shm_size(const char* text, const char** refused);

// The shm_only setting: "on" in any case (and nothing else) is 1; any other
// text is its decimal value cut to one byte, so "256" is 0 and "yes" is 0.
uint8_t parse_shm_only(const char* text);

// The optimization_level setting: a number in decimal, hexadecimal (0x...) or
// octal (leading 0), of 0 to 0x7FFFFFFF, nothing before or after it; empty
// for the default. Anything else is refused: the result is the default and
// *refused says why.
uint32_t parse_optimization_level(const char* text, const char** refused);

}  // namespace lf
