#include "cache/identify_script.h"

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

}  // namespace

int identify_script(zend_file_handle* handle, char* key, Stat32* stat) {
  ScriptName name{};
  name.opened_path = handle->opened_path != nullptr ? ZSTR_VAL(handle->opened_path) : nullptr;
  name.filename = handle->filename != nullptr ? ZSTR_VAL(handle->filename) : nullptr;
  name.include_path = PG(include_path);
  name.separator = DEFAULT_DIR_SEPARATOR;
  name.check_mtime = checking_mtime();
  return identify_script_name(name, engine_resolve, platform::stat32, key, stat);
}

}  // namespace lf
