#include "base/process_settings.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace lf {

ProcessSettings process_settings;

int32_t parse_int_setting(const char* text, size_t length) {
  // The value goes through 32-bit unsigned arithmetic so that an overflow
  // wraps as the classic int parser's did, without undefined behaviour.
  auto value = static_cast<uint32_t>(std::strtol(text, nullptr, 0));
  if (length > 0) {
    switch (text[length - 1]) {
      case 'g':
      case 'G':
        value *= 1024u;
        [[fallthrough]];
      case 'm':
      case 'M':
        value *= 1024u;
        [[fallthrough]];
      case 'k':
      case 'K':
        value *= 1024u;
        break;
      default:
        break;
    }
  }
  return static_cast<int32_t>(value);
}

int32_t parse_shm_size(const char* text, const char** refused) {
  *refused = nullptr;
  const char* p = text;
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint64_t>(*p++ - '0');
    if (value > (uint64_t{1} << 40)) {
      break;
    }
  }
  if (p == text) {
    if (*p == '\0') {
      return 0;  // empty: the default
    }
    *refused = "it is not a number of megabytes";
    return 0;
  }
  if (*p == 'G' || *p == 'g') {
    value *= 1024;
    ++p;
  } else if (*p == 'M' || *p == 'm') {
    ++p;
  }
  if (*p != '\0') {
    *refused = "it is not a number of megabytes, with M or G or none after it";
    return 0;
  }
  if (value >= 4096) {
    *refused = "a segment holds less than 4096 megabytes";
    return 0;
  }
  return static_cast<int32_t>(value);
}

uint32_t parse_optimization_level(const char* text, const char** refused) {
  *refused = nullptr;
  if (*text == '\0') {
    return default_optimization_level;
  }
  // strtoull would take leading blanks and a sign: only digits are a level.
  if (*text == '-') {
    *refused = "a pass mask is not negative";
    return default_optimization_level;
  }
  if (*text < '0' || *text > '9') {
    *refused = "it is not a number";
    return default_optimization_level;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (*end != '\0') {
    *refused = "it is not a number, in decimal or 0x hexadecimal, alone";
    return default_optimization_level;
  }
  if (errno == ERANGE || value > 0x7FFFFFFFull) {
    *refused = "a pass mask is at most 0x7FFFFFFF";
    return default_optimization_level;
  }
  return static_cast<uint32_t>(value);
}

uint8_t parse_shm_only(const char* text) {
  // Three characters with the terminating zero: only the whole word matches.
  if (strncasecmp(text, "on", 3) == 0) {
    return 1;
  }
  return static_cast<uint8_t>(std::strtol(text, nullptr, 10));
}

}  // namespace lf
