#include "shell/process_settings.h"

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

uint8_t parse_shm_only(const char* text) {
  // Three characters with the terminating zero: only the whole word matches.
  if (strncasecmp(text, "on", 3) == 0) {
    return 1;
  }
  return static_cast<uint8_t>(std::strtol(text, nullptr, 10));
}

}  // namespace lf
