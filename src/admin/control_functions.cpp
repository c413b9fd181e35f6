#include "admin/control_functions.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "admin/admin_path_list.h"
#include "admin/cache_admin.h"
#include "admin/disk_clear_hook.h"
#include "cache/cache_header.h"
#include "cache/directory.h"
#include "cache/disk_cache.h"
#include "platform/file_access.h"
#include "base/globals.h"
#include "base/process_settings.h"
#include "shm/segment.h"

extern "C" {
#include "zend_API.h"
}

namespace lf {
namespace {

constexpr const char version_text[] = "0.9.6.1";
constexpr const char logo_guid[] = "PHP3C71B0A5-92DE-4f1a-B6C4-7E05D9A21F68";

void refuse() {
  zend_error(E_WARNING, "This script isn't in the allowed_admin_path setting!");
}

// The three switch functions: one boolean, then the path check.
void set_switch(zend_execute_data* execute_data, uint8_t CacheHeader::*field) {
  if (cache_header == nullptr) {
    return;
  }
  bool on = false;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "b", &on) == FAILURE) {
    return;
  }
  if (allowed_admin_path_check() == 0) {
    refuse();
    return;
  }
  // A single byte, written without a lock; every process reads it.
  set_switch_on(cache_header->*field, on);
}

void add_string(zval* array, const char* key, const char* value) {
  add_assoc_string_ex(array, key, std::strlen(key), value);
}
void add_long(zval* array, const char* key, zend_long value) {
  add_assoc_long_ex(array, key, std::strlen(key), value);
}
void add_bool(zval* array, const char* key, bool value) {
  add_assoc_bool_ex(array, key, std::strlen(key), value);
}

// One array per script, with the cached list's keys or the removed list's.
void return_scripts(zval* return_value, const std::vector<ScriptRow>& rows, bool cached) {
  array_init_size(return_value, static_cast<uint32_t>(rows.size()));
  for (const ScriptRow& row : rows) {
    zval script;
    array_init(&script);
    add_assoc_stringl_ex(&script, "file", sizeof "file" - 1, row.file.data(), row.file.size());
    add_long(&script, "mtime", row.mtime);
    if (cached) {
      add_long(&script, "ts", row.ts);
      add_long(&script, "ttl", row.ttl);
    }
    add_long(&script, "size", row.size);
    add_long(&script, "reloads", row.reloads);
    add_long(&script, "usecount", row.use_count);
    add_long(&script, "hits", row.hits);
    add_next_index_zval(return_value, &script);
  }
}

}  // namespace

int allowed_admin_path_check() {
  if (!process_state.module_started) {
    return 0;  // inert: no settings, and no per-thread state to read them from
  }
  const char* file = zend_get_executed_filename();
  const char* setting = LF_G(allowed_admin_path);
  if (setting == nullptr || *setting == '\0') {
    return 0;
  }
  for (const std::string& entry : split_admin_path_list(setting)) {
    if (php_check_specific_open_basedir(entry.c_str(), file) == 0) {
      return 1;
    }
  }
  return 0;
}

}  // namespace lf

using lf::cache_header;

ZEND_FUNCTION(lanternforge_caching) {
  lf::set_switch(execute_data, &lf::CacheHeader::caching_on);
}

ZEND_FUNCTION(lanternforge_check_mtime) {
  lf::set_switch(execute_data, &lf::CacheHeader::check_mtime_on);
}

ZEND_FUNCTION(lanternforge_optimizer) {
  lf::set_switch(execute_data, &lf::CacheHeader::optimizer_on);
}

ZEND_FUNCTION(lanternforge_clear) {
  if (cache_header == nullptr) {
    return;
  }
  if (lf::allowed_admin_path_check() == 0) {
    lf::refuse();
    return;
  }
  // Without the directory's locks nothing is cleared, not even the disk
  // cache, so that the two never disagree because of a failed lock; the
  // lock has said so on standard error.
  if (lf::cache_clear() == 0) {
    return;
  }
  if (!lf::process_settings.shm_only) {
    lf::clear_disk_cache_hook(lf::user_cache_dir());
  }
}

ZEND_FUNCTION(lanternforge_clean) {
  if (cache_header == nullptr) {
    return;
  }
  if (lf::allowed_admin_path_check() == 0) {
    lf::refuse();
    return;
  }
  lf::cache_prune(static_cast<uint32_t>(std::time(nullptr)));
}

ZEND_FUNCTION(lanternforge_info) {
  const char* shm_type = lf::arena_type_name();
  const char* sem_type = lf::arena_type_name();
  if (cache_header == nullptr) {
    return;
  }
  const uint32_t available = lf::arena_available(cache_header->arena);
  const uint32_t memory_size = cache_header->memory_size;
  array_init(return_value);
  lf::add_string(return_value, "version", lf::version_text);
  lf::add_string(return_value, "shm_type", shm_type);
  lf::add_string(return_value, "sem_type", sem_type);
  lf::add_string(return_value, "logo", lf::logo_guid);
  lf::add_bool(return_value, "cache",
               LF_G(enable) && lf::switch_on(cache_header->caching_on));
  lf::add_bool(return_value, "optimizer",
               LF_G(optimizer) && lf::switch_on(cache_header->optimizer_on));
  lf::add_bool(return_value, "check_mtime",
               LF_G(check_mtime) && lf::switch_on(cache_header->check_mtime_on));
  lf::add_long(return_value, "memorySize", memory_size);
  lf::add_long(return_value, "memoryAvailable", available);
  lf::add_long(return_value, "memoryAllocated",
               static_cast<zend_long>(memory_size) - static_cast<zend_long>(available));
  lf::add_long(return_value, "cachedScripts", cache_header->cached_count);
  lf::add_long(return_value, "removedScripts", cache_header->removed_count);
}

ZEND_FUNCTION(lanternforge_purge) {
  if (lf::allowed_admin_path_check() == 0) {
    lf::refuse();
    return;
  }
  if (cache_header == nullptr) {
    return;
  }
  lf::cache_purge();
}

namespace lf {
namespace {

// A listing shows only the scripts the calling process may read: a pool
// never learns the paths of another user's scripts. Checked after the
// locks, one file at a time.
void keep_readable(std::vector<ScriptRow>& rows) {
  std::erase_if(rows, [](const ScriptRow& row) { return !platform::may_read(row.file.c_str(), nullptr); });
}

}  // namespace
}  // namespace lf

ZEND_FUNCTION(lanternforge_cached_scripts) {
  if (cache_header == nullptr) {
    return;
  }
  if (lf::allowed_admin_path_check() == 0) {
    lf::refuse();
    return;
  }
  // Copied under the locks, turned into PHP values after them: building the
  // arrays may end the request (memory limit), which must not happen while
  // the locks are held.
  std::vector<lf::ScriptRow> rows;
  lf::list_cached_scripts(&rows);
  lf::keep_readable(rows);
  lf::return_scripts(return_value, rows, true);
}

ZEND_FUNCTION(lanternforge_removed_scripts) {
  if (cache_header == nullptr) {
    return;
  }
  if (lf::allowed_admin_path_check() == 0) {
    lf::refuse();
    return;
  }
  std::vector<lf::ScriptRow> rows;
  lf::list_removed_scripts(&rows);
  lf::keep_readable(rows);
  lf::return_scripts(return_value, rows, false);
}

extern const zend_function_entry lanternforge_control_functions[] = {
    LANTERNFORGE_CONTROL_FUNCTION_ENTRIES
    ZEND_FE_END};
