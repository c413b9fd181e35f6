/*
 * Turns a script's name into the path it is keyed by, along with its stat. A path that is already
 * open is used as it stands; a plain name is tried along include_path, and other names are
 * resolved directly. Resolution and stat are functions the caller passes in. The result is 0 or
 * -1, and after -1 the key may still hold a rejected candidate.
 */
#include "cache/script_key.h"

#include <cctype>
#include <cstring>

namespace lf {
namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Names that are not looked up along include_path.
bool is_path_anchored(const char* name, size_t length) {
  // A leading dot alone anchors a name, so ".setup.php" is not searched for, just like
  // "./setup.php".
  if (name[0] == '.' || is_slash(name[0])) {
    return true;
  }
  return length >= 2 && ((std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') ||
                         (is_slash(name[0]) && is_slash(name[1])));
}

bool copy_key(const char* path, char* key) {
  const size_t length = std::strlen(path);
  // The length excludes the terminator, so a path of exactly key_buffer_size characters is
  // refused, not cut short.
  if (length >= key_buffer_size) {
    return false;
  }
  std::memcpy(key, path, length + 1);
  return true;
}

bool regular_file(StatFunction stat, const char* key, Stat32* out) {
  return stat(key, out) == 0 && is_regular_file(*out);
}

bool resolve_key(ResolveFunction resolve, const char* path, char* key) {
  char resolved[resolve_buffer_size];
  return resolve(path, resolved) && copy_key(resolved, key);
}

}  // namespace

int identify_script_name(const ScriptName& name, ResolveFunction resolve,
                         StatFunction stat, char* key, Stat32* stat_out) {
  if (name.opened_path != nullptr) {
    const size_t length = std::strlen(name.opened_path);
    if (!identify_opened_path(name.opened_path, length, name.check_mtime, stat,
                              stat_out)) {
      return -1;
    }
    std::memcpy(key, name.opened_path, length + 1);
    return 0;
  }
  const char* filename = name.filename;
  if (filename == nullptr) {
    return -1;
  }
  const size_t length = std::strlen(filename);

  if (name.include_path != nullptr && !is_path_anchored(filename, length)) {
    const char* element = name.include_path;
    for (;;) {
      const char* end = std::strchr(element, name.separator);
      const size_t element_length = end != nullptr ? static_cast<size_t>(end - element)
                                                   : std::strlen(element);
      // The 2 is for the slash and the terminator: "/lib" with "a.php" takes 4 + 5 + 2 = 11 bytes.
      // An element too long for the buffer is passed over and the search goes on.
      if (element_length + length + 2 < key_buffer_size) {
        char candidate[key_buffer_size];
        std::memcpy(candidate, element, element_length);
        candidate[element_length] = '/';
        std::memcpy(candidate + element_length + 1, filename, length + 1);
        // Along include_path the stat is always taken.
        if (resolve_key(resolve, candidate, key) && regular_file(stat, key, stat_out)) {
          return 0;
        }
      }
      // A name found under no element fails here, without being resolved on its own.
      if (end == nullptr) {
        return -1;
      }
      element = end + 1;
    }
  }

  if (!resolve_key(resolve, filename, key)) {
    return -1;
  }
  // Without check_mtime, *stat_out is left unwritten here.
  if (name.check_mtime && !regular_file(stat, key, stat_out)) {
    return -1;
  }
  return 0;
}

}  // namespace lf
