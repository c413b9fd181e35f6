/*
 * Ties the lanternforge.* settings to the variables they fill. The table at the end gives each
 * name its default, the places it may be changed and a handler, which the engine runs with the
 * setting's text. Handlers defined here for process-wide values write through the pointer in
 * mh_arg1, while per-thread values go into the module globals. These handlers return SUCCESS
 * whatever the text says, so a poor value gets a substitute or a message and does not stop
 * start-up.
 */
#include "shell/settings.h"

#include <string>
#include <vector>

#include "base/globals.h"
#include "cache/filter.h"
#include "base/log.h"
#include "base/process_settings.h"
#include "shm/segment.h"

extern "C" {
#include "php_ini.h"
#include "Zend/Optimizer/zend_optimizer.h"
}

namespace lf {
namespace {

// Integer settings: the classic integer parser's reading (see
// parse_int_setting) into the process variable that mh_arg1 points to.
ZEND_INI_MH(on_update_int) {
  *static_cast<int32_t*>(mh_arg1) =
      parse_int_setting(ZSTR_VAL(new_value), ZSTR_LEN(new_value));
  // Nothing is range-checked: text without a leading number stores 0, "0x10" stores 16, and "4G"
  // wraps past 32 bits to 0.
  return SUCCESS;
}

// Stores exactly 0 or 1, so "2" and "yes" both end up as 1.
ZEND_INI_MH(on_update_flag) {
  *static_cast<uint8_t*>(mh_arg1) = zend_ini_parse_bool(new_value) ? 1 : 0;
  return SUCCESS;
}

ZEND_INI_MH(on_update_shm_size) {
  const char* refused = nullptr;
  *static_cast<int32_t*>(mh_arg1) = parse_shm_size(ZSTR_VAL(new_value), &refused);
  // The parser's result is stored either way; refused stays null unless the parser gives a reason.
  // The shift by 20 turns bytes into megabytes, so 67108864 would print as 64.
  if (refused != nullptr) {
    print_stderr("[Lanternforge] lanternforge.shm_size \"%s\" is refused (%s): the default "
                 "of %u megabytes is used\n",
                 ZSTR_VAL(new_value), refused, default_segment_size >> 20);
  }
  return SUCCESS;
}

ZEND_INI_MH(on_update_optimization_level) {
  const char* refused = nullptr;
  *static_cast<uint32_t*>(mh_arg1) = parse_optimization_level(ZSTR_VAL(new_value), &refused);
  if (refused != nullptr) {
    print_stderr("[Lanternforge] lanternforge.optimization_level \"%s\" is refused (%s): the "
                 "default of 0x%08X is used\n",
                 ZSTR_VAL(new_value), refused, default_optimization_level);
  }
  return SUCCESS;
}

// Unlike on_update_flag, the number is kept as read: "2" stores 2, and "yes" stores 0 because only
// "on" is known as a word.
ZEND_INI_MH(on_update_shm_only) {
  *static_cast<uint8_t*>(mh_arg1) = parse_shm_only(ZSTR_VAL(new_value));
  return SUCCESS;
}

// The running thread's pattern list is replaced whole; the old one is freed
// only after the new one is in place. A pattern that can never match is left
// out and said: on standard error at start-up, as a warning at run time.
ZEND_INI_MH(on_update_filter) {
  std::vector<std::string> refused;
  FilterPattern* previous = LF_G(filter_list);
  // The callback captures nothing, so it can pass as a plain function pointer; the refused list
  // reaches it through the context argument.
  LF_G(filter_list) = parse_filter(
      ZSTR_VAL(new_value),
      [](const char* pattern, const char* why, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(
            std::string("\"") + pattern + "\" (" + why + ")");
      },
      &refused);
  free_filter_list(previous);
  if (!refused.empty()) {
    // These pointers borrow from the list now in place. Inserting at the front reverses its order:
    // a list running b, a is printed as "a b".
    std::vector<const char*> kept;
    for (const FilterPattern* p = LF_G(filter_list); p != nullptr; p = p->next) {
      kept.insert(kept.begin(), p->pattern);
    }
    std::string used;
    for (const char* pattern : kept) {
      used += (used.empty() ? "" : " ") + std::string(pattern);
    }
    std::string left_out;
    for (const std::string& r : refused) {
      left_out += (left_out.empty() ? "" : ", ") + r;
    }
    if (stage == ZEND_INI_STAGE_STARTUP) {
      print_stderr("[Lanternforge] lanternforge.filter: %s can never match and is left out; the "
                   "filter used is \"%s\"\n",
                   left_out.c_str(), used.c_str());
    } else if (stage == ZEND_INI_STAGE_RUNTIME || stage == ZEND_INI_STAGE_HTACCESS) {
      // Not when the value comes back at the request's end: said already.
      zend_error(E_WARNING,
                 "lanternforge.filter: %s can never match and is left out; the filter used is "
                 "\"%s\"",
                 left_out.c_str(), used.c_str());
    }
  }
  // SUCCESS makes the engine keep the full text as the setting's value, even when the list in use
  // lacks some of its patterns.
  return SUCCESS;
}

// Use only for int32_t fields: on_update_int writes through an untyped pointer, so the compiler
// cannot catch another width.
#define LF_PROCESS_INT(name, default_value, variable)                        \
  ZEND_INI_ENTRY1(name, default_value, PHP_INI_SYSTEM, on_update_int,         \
                  &process_settings.variable)

// Entries that write process_settings are PHP_INI_SYSTEM, because a script's change would reach
// every thread.
ZEND_INI_BEGIN()
STD_PHP_INI_BOOLEAN("lanternforge.enable", "1", PHP_INI_ALL, OnUpdateBool,
                    enable, zend_lanternforge_globals, lanternforge_globals)
STD_PHP_INI_BOOLEAN("lanternforge.optimizer", "1", PHP_INI_ALL, OnUpdateBool,
                    optimizer, zend_lanternforge_globals, lanternforge_globals)
ZEND_INI_ENTRY1("lanternforge.optimization_level", DEFAULT_OPTIMIZATION_LEVEL, PHP_INI_SYSTEM,
                on_update_optimization_level, &process_settings.optimization_level)
ZEND_INI_ENTRY1("lanternforge.shm_size", "0", PHP_INI_SYSTEM, on_update_shm_size,
                &process_settings.shm_size)
LF_PROCESS_INT("lanternforge.shm_max", "0", shm_max)
LF_PROCESS_INT("lanternforge.shm_ttl", "0", shm_ttl)
LF_PROCESS_INT("lanternforge.shm_prune_period", "0", shm_prune_period)
LF_PROCESS_INT("lanternforge.debug", "1", debug)
STD_PHP_INI_ENTRY("lanternforge.log_file", "", PHP_INI_SYSTEM, OnUpdateString,
                  log_file, zend_lanternforge_globals, lanternforge_globals)
STD_PHP_INI_BOOLEAN("lanternforge.check_mtime", "1", PHP_INI_SYSTEM,
                    OnUpdateBool, check_mtime, zend_lanternforge_globals,
                    lanternforge_globals)
ZEND_INI_ENTRY1("lanternforge.shm_only", "0", PHP_INI_SYSTEM,
                on_update_shm_only, &process_settings.shm_only)
ZEND_INI_ENTRY1("lanternforge.check_permission", "1", PHP_INI_SYSTEM, on_update_flag,
                &process_settings.check_permission)
STD_PHP_INI_ENTRY("lanternforge.allowed_admin_path", "", PHP_INI_SYSTEM,
                  OnUpdateString, allowed_admin_path,
                  zend_lanternforge_globals, lanternforge_globals)
STD_PHP_INI_ENTRY("lanternforge.cache_dir", "/tmp/lanternforge", PHP_INI_SYSTEM,
                  OnUpdateString, cache_dir, zend_lanternforge_globals,
                  lanternforge_globals)
STD_PHP_INI_ENTRY("lanternforge.cache_key_file", "", PHP_INI_SYSTEM, OnUpdateString,
                  cache_key_file, zend_lanternforge_globals, lanternforge_globals)
ZEND_INI_ENTRY("lanternforge.filter", "", PHP_INI_ALL, on_update_filter)
ZEND_INI_END()

#undef LF_PROCESS_INT

}  // namespace

// The module globals must be constructed first, since on_update_filter frees whatever list it
// finds there.
void register_settings(int module_type, int module_number) {
  zend_register_ini_entries_ex(ini_entries, module_number, module_type);
}

// OnUpdateString stores pointers to text the registry holds, so settings such as cache_dir and
// log_file must not be read after this.
void unregister_settings(int module_type, int module_number) {
  zend_unregister_ini_entries_ex(module_number, module_type);
}

}  // namespace lf
