/*
 * Walks the text once, copying each piece between separators into its own string; "/a;;/b;" gives
 * "/a", "" and "/b".
 */
#include "admin/admin_path_list.h"

#include <cstring>

namespace lf {

std::vector<std::string> split_admin_path_list(const char* text) {
  std::vector<std::string> entries;
  if (text == nullptr) {
    return entries;
  }
  const char* end = text + std::strlen(text);
  const char* begin = text;
  while (begin < end) {
    const char* separator = std::strchr(begin, ';');
    const char* stop = separator != nullptr ? separator : end;
    entries.emplace_back(begin, stop);
    begin = separator != nullptr ? separator + 1 : end;
  }
  return entries;
}

}  // namespace lf
