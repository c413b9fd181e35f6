// The elements of an include_path setting, split as the engine's search
// splits them: at each ':', except the ':' of a stream wrapper's "scheme://"
// that begins an element ("phar:///app/lib.phar" is one element). The
// engine tries the elements in order, each followed by '/' and the name.
// Host-independent.
#pragma once

#include <string_view>

namespace lf {

enum class IncludePathElementKind {
  current_directory,  // "." : the name relative to the working directory
  absolute,           // a plain path that begins with '/'
  other,              // a stream wrapper's, a relative or an empty element
};

struct IncludePathElement {
  std::string_view text;
  IncludePathElementKind kind;
};

class IncludePathReader {
 public:
  explicit IncludePathReader(const char* include_path) : next_(include_path) {}

  // The next element into *out; false after the last one. The engine ends
  // the search at an empty remainder, so "a:" has one element.
  bool next(IncludePathElement* out);

 private:
  const char* next_;  // null, or the rest of the setting
};

}  // namespace lf
