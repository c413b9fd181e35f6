// The nine PHP functions through which trusted scripts read the cache's
// statistics and steer it, and the module's function table. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

ZEND_FUNCTION(lanternforge_caching);
ZEND_FUNCTION(lanternforge_clear);
ZEND_FUNCTION(lanternforge_clean);
ZEND_FUNCTION(lanternforge_info);
ZEND_FUNCTION(lanternforge_purge);
ZEND_FUNCTION(lanternforge_cached_scripts);
ZEND_FUNCTION(lanternforge_removed_scripts);
ZEND_FUNCTION(lanternforge_check_mtime);
ZEND_FUNCTION(lanternforge_optimizer);

// Argument information for reflection only: the functions parse their
// arguments themselves (the three switches take one boolean, the others
// read none).
ZEND_BEGIN_ARG_INFO_EX(lanternforge_arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(lanternforge_arginfo_switch, 0, 0, 1)
ZEND_ARG_INFO(0, enable)
ZEND_END_ARG_INFO()

// The nine entries in the module's order, for a function table.
#define LANTERNFORGE_CONTROL_FUNCTION_ENTRIES                                   \
  ZEND_FE(lanternforge_caching, lanternforge_arginfo_switch)                    \
  ZEND_FE(lanternforge_clear, lanternforge_arginfo_none)                        \
  ZEND_FE(lanternforge_clean, lanternforge_arginfo_none)                        \
  ZEND_FE(lanternforge_info, lanternforge_arginfo_none)                         \
  ZEND_FE(lanternforge_purge, lanternforge_arginfo_none)                        \
  ZEND_FE(lanternforge_cached_scripts, lanternforge_arginfo_none)               \
  ZEND_FE(lanternforge_removed_scripts, lanternforge_arginfo_none)              \
  ZEND_FE(lanternforge_check_mtime, lanternforge_arginfo_switch)                \
  ZEND_FE(lanternforge_optimizer, lanternforge_arginfo_switch)

// The module's function table: the nine functions.
extern const zend_function_entry lanternforge_control_functions[];

namespace lf {

// 1 when the executing script lies in one of the directories of the
// thread's lanternforge.allowed_admin_path, by the engine's open_basedir
// rules; 0 otherwise, and always 0 when the setting is empty.
int allowed_admin_path_check();

}  // namespace lf
