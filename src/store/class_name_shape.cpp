/*
 * Scans a name once and accepts well-formed namespaced names whose last part starts with a capital
 * or a non-ASCII byte: `Foo\Bar` passes, `Foo` and `Foo\bar` do not.
 */
#include "store/class_name_shape.h"

namespace lf {

bool looks_like_qualified_class_name(const char* name, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  size_t i = length > 0 && p[0] == '\\' ? 1 : 0;
  bool separator = false;
  bool segment_start = true;
  unsigned char last_segment_first = 0;
  for (; i < length; ++i) {
    const unsigned char c = p[i];
    if (c == '\\') {
      if (segment_start) {
        return false;
      }
      separator = segment_start = true;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (!letter && !(c >= '0' && c <= '9' && !segment_start)) {
      return false;
    }
    if (segment_start) {
      last_segment_first = c;
    }
    segment_start = false;
  }
  const bool capital = (last_segment_first >= 'A' && last_segment_first <= 'Z') || last_segment_first >= 0x80;
  // A trailing separator leaves segment_start set, so `Foo\` fails; a leading one was skipped
  // uncounted, so `\Foo` fails too.
  return separator && !segment_start && capital;
}

}  // namespace lf
