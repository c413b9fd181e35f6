#include "cache/resolve_path.h"

#include <cstring>
#include <ctime>

extern "C" {
#include "zend_virtual_cwd.h"
}

namespace lf {
namespace {

zend_string* (*engine_resolve_path)(zend_string*) = nullptr;

// Whether the engine would look the whole path up in its realpath cache
// first: absolute, no zero byte, shorter than a path buffer, and ending in
// a name (not a separator, "." or "..").
bool looked_up_whole(const zend_string* path) {
  const char* s = ZSTR_VAL(path);
  const size_t n = ZSTR_LEN(path);
  if (n < 2 || n >= MAXPATHLEN - 1 || s[0] != '/' || std::memchr(s, '\0', n) != nullptr) {
    return false;
  }
  size_t start = n;
  while (s[start - 1] != '/') {
    --start;
  }
  const char* last = s + start;
  const size_t last_length = n - start;
  return last_length > 0 && !(last_length == 1 && last[0] == '.') &&
         !(last_length == 2 && last[0] == '.' && last[1] == '.');
}

zend_string* resolve_path(zend_string* filename) {
  if (looked_up_whole(filename)) {
    const realpath_cache_bucket* bucket =
        realpath_cache_lookup(ZSTR_VAL(filename), ZSTR_LEN(filename), std::time(nullptr));
    if (bucket != nullptr && !bucket->is_dir) {
      return zend_string_init(bucket->realpath, bucket->realpath_len, 0);
    }
  }
  return engine_resolve_path(filename);
}

}  // namespace

void install_resolve_path() {
  if (engine_resolve_path == nullptr && zend_resolve_path != nullptr) {
    engine_resolve_path = zend_resolve_path;
    zend_resolve_path = resolve_path;
  }
}

void remove_resolve_path() {
  if (engine_resolve_path != nullptr) {
    zend_resolve_path = engine_resolve_path;
    engine_resolve_path = nullptr;
  }
}

}  // namespace lf
