#include "cache/identify_script.h"

#include <cstring>

#include "cache/cache_header.h"
#include "cache/script_key.h"
#include "base/globals.h"

extern "C" {
#include "zend_virtual_cwd.h"
}

namespace lf {
namespace {

bool engine_resolve(const char* path, char* resolved) {
  return VCWD_REALPATH(path, resolved) != nullptr;
}

// Whether the engine's own resolution of `handle`'s name is the path its
// open reads: a name only (include and require hand the compile nothing
// else), opened through the engine's include path resolution. Names and
// include paths with a stream wrapper are left out: resolving those may warn
// or run a wrapper's code, which the open that follows would do again. An
// absolute name is resolved as it stands (include_path is not searched),
// and the engine takes no name that begins with '/' for a wrapper's.
bool resolved_as_the_open_resolves(const zend_file_handle* handle) {
  if (handle->type != ZEND_HANDLE_FILENAME || handle->opened_path != nullptr ||
      handle->filename == nullptr || zend_resolve_path == nullptr) {
    return false;
  }
  const char* name = ZSTR_VAL(handle->filename);
  return name[0] == '/' || (std::strstr(name, "://") == nullptr &&
                            (PG(include_path) == nullptr ||
                             std::strstr(PG(include_path), "://") == nullptr));
}

}  // namespace

int identify_script(zend_file_handle* handle, char* key, Stat32* stat,
                    zend_string** resolved) {
  *resolved = nullptr;
  if (resolved_as_the_open_resolves(handle)) {
    // The engine's open resolves the name along include_path and then
    // beside the executing script (an include of "header.php" from a
    // template's directory), through the process's remembered resolutions.
    zend_string* path = zend_resolve_path(handle->filename);
    if (path == nullptr) {
      return -1;
    }
    if (!identify_resolved_path(path, stat)) {
      zend_string_release(path);
      return -1;
    }
    std::memcpy(key, ZSTR_VAL(path), ZSTR_LEN(path) + 1);
    zend_string_hash_val(path);
    *resolved = path;
    return 0;
  }
  ScriptName name{};
  name.opened_path = handle->opened_path != nullptr ? ZSTR_VAL(handle->opened_path) : nullptr;
  name.filename = handle->filename != nullptr ? ZSTR_VAL(handle->filename) : nullptr;
  name.include_path = PG(include_path);
  name.separator = DEFAULT_DIR_SEPARATOR;
  name.check_mtime = checking_mtime();
  return identify_script_name(name, engine_resolve, platform::stat32, key, stat);
}

}  // namespace lf
