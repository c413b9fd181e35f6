#include "admin/format_bytes.h"

#include <algorithm>
#include <cstring>

namespace lf {

void format_bytes(char* buffer, uint32_t value, int with_unit) {
  // Digits from the least significant one, a ',' before every fourth.
  int length = 0;
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) {
      buffer[length++] = ',';
    }
    buffer[length++] = static_cast<char>('0' + value % 10);
    ++digits;
    value /= 10;
  } while (value != 0);
  std::reverse(buffer, buffer + length);
  buffer[length] = '\0';
  if (with_unit != 0) {
    std::memcpy(buffer + length, " Bytes", sizeof " Bytes");
  }
}

}  // namespace lf
