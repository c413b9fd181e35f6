// Decimal text of a byte count with ',' between groups of three digits, for
// the information page. Host-independent.
#pragma once

#include <cstdint>

namespace lf {

// Room for the longest result: "4,294,967,295 Bytes" and its terminator.
constexpr int format_bytes_buffer_size = 32;

// Writes `value` as "33,554,432" into `buffer` (format_bytes_buffer_size
// bytes), followed by " Bytes" when `with_unit` is non-zero; zero-terminated.
void format_bytes(char* buffer, uint32_t value, int with_unit);

}  // namespace lf
