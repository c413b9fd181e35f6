/*
 * Each call cuts one element off the front of the setting and classifies it; the text is a view
 * into the caller's string, which must outlive it.
 */
#include "cache/include_path_elements.h"

#include <cctype>
#include <cstring>

namespace lf {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool IncludePathReader::next(IncludePathElement* out) {
  if (next_ == nullptr || *next_ == '\0') {
    return false;
  }
  const char* start = next_;
  const char* p = start;
  while (is_scheme_char(*p)) {
    ++p;
  }
  bool wrapper = false;
  if (*p == ':' && p - start > 1 && p[1] == '/' && p[2] == '/' &&
      // "..://" is no scheme
      !(p - 2 == start && p[-1] == '.' && p[-2] == '.')) {
    p += 3;
    wrapper = true;
  }
  const char* end = std::strchr(p, ':');
  const size_t length =
      end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
  next_ = end != nullptr ? end + 1 : nullptr;
  out->text = std::string_view(start, length);
  if (wrapper) {
    out->kind = IncludePathElementKind::other;
  } else if (out->text == ".") {
    out->kind = IncludePathElementKind::current_directory;
  } else if (length > 0 && start[0] == '/') {
    out->kind = IncludePathElementKind::absolute;
  } else {
    // Also an empty element, such as the first of ":/lib".
    out->kind = IncludePathElementKind::other;
  }
  return true;
}

}  // namespace lf
