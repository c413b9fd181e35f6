// The extension's entry points: the records the engine reads from the object
// (Zend extension and module), start-up checks, module and request lifecycle,
// the per-thread state and the process-wide flags. Engine-facing.
//
// The object loads either as a Zend extension (zend_extension=) or as a module
// (extension=) and registers the other role itself.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/control_functions.h"
#include "admin/disk_clear_hook.h"
#include "admin/module_info.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/process_settings.h"
#include "base/version_words.h"
#include "cache/cache_header.h"
#include "cache/class_name_slots.h"
#include "cache/compile_for_cache.h"
#include "cache/compile_hook.h"
#include "cache/directory.h"
#include "cache/disk_cache.h"
#include "cache/disk_file.h"
#include "cache/disk_tree.h"
#include "cache/engine_strings.h"
#include "cache/request_holds.h"
#include "cache/request_strings.h"
#include "cache/resolve_path.h"
#include "optimizer/optimizer.h"
#include "platform/file_access.h"
#include "restore/class_memory.h"
#include "restore/shared_classes.h"
#include "restore/shared_slots.h"
#include "shell/crash_handler.h"
#include "shell/fork_holds.h"
#include "shell/settings.h"
#include "shm/segment.h"
#include "shm/segment_name.h"

extern "C" {
#include "SAPI.h"
#include "zend_constants.h"
#include "zend_llist.h"
}

#ifndef LF_EXPECTED_PHP_VERSION
#error "LF_EXPECTED_PHP_VERSION must name the PHP version this build accepts"
#endif

namespace {

constexpr const char product_name[] = "Lanternforge";
constexpr const char product_version[] = "0.9.6.1";
constexpr const char product_url[] = "https://lanternforge.example/";
// The name the engine's bundled opcode cache registers as a Zend extension.
constexpr const char bundled_cache_name[] = "Zend OPcache";
constexpr const char product_notice[] = "Copyright (c) 2026 the Lanternforge developers";

}  // namespace

extern "C" {
ZEND_DECLARE_MODULE_GLOBALS(lanternforge)
}

namespace lf {

ProcessState process_state;

namespace {

zend_result lanternforge_module_startup(int type, int module_number);
zend_result lanternforge_module_shutdown(int type, int module_number);
zend_result lanternforge_request_startup(int type, int module_number);
zend_result lanternforge_post_deactivate();

}  // namespace
}  // namespace lf

extern "C" {

ZEND_DLEXPORT int lanternforge_zend_startup(zend_extension* extension);
ZEND_DLEXPORT void lanternforge_zend_activate();

// The record the engine loads for zend_extension=.
ZEND_DLEXPORT zend_extension zend_extension_entry = {
    product_name,
    product_version,
    product_name,
    product_url,
    product_notice,
    lanternforge_zend_startup,
    nullptr,  // shutdown
    lanternforge_zend_activate,
    nullptr,  // deactivate
    nullptr,  // message_handler
    optimizer_op_array_handler,
    nullptr,  // statement_handler
    nullptr,  // fcall_begin_handler
    nullptr,  // fcall_end_handler
    nullptr,  // op_array_ctor
    nullptr,  // op_array_dtor
    nullptr,  // api_no_check
    nullptr,  // build_id_check
    nullptr,  // op_array_persist_calc
    nullptr,  // op_array_persist
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // reserved
    nullptr,  // handle
    -1,       // resource_number
};

ZEND_DLEXPORT zend_extension_version_info extension_version_info = {
    ZEND_EXTENSION_API_NO, ZEND_EXTENSION_BUILD_ID};

ZEND_DLEXPORT zend_module_entry* get_module();

}  // extern "C"

#ifdef LF_TEST_HOOKS
// The test build's table: the control functions and functions that show the
// segment to scripts.
extern const zend_function_entry lanternforge_test_functions[];
#define module_functions lanternforge_test_functions
#else
#define module_functions lanternforge_control_functions
#endif

namespace lf {
namespace {

// Copied to the head of the engine's Zend extension list when the object was
// loaded as a module only; same content as the exported record.
const zend_extension template_extension = zend_extension_entry;

zend_module_entry lanternforge_module_entry = {
    STANDARD_MODULE_HEADER,
    product_name,
    module_functions,
    lanternforge_module_startup,
    lanternforge_module_shutdown,
    lanternforge_request_startup,
    nullptr,  // request shutdown: held entries go back after deactivation
    lanternforge_module_info,
    product_version,
    NO_MODULE_GLOBALS,
    lanternforge_post_deactivate,
    STANDARD_MODULE_PROPERTIES_EX,
};

void globals_ctor(ExtensionGlobals* globals) {
  std::memset(globals, 0, sizeof *globals);
  globals->holds = nullptr;
  globals->cache_dir = nullptr;
  globals->cache_key_file = nullptr;
  globals->log_file = nullptr;
  globals->allowed_admin_path = nullptr;
  globals->filter_list = nullptr;
  globals->enable = 1;
  globals->optimizer = 1;
  globals->check_mtime = 1;
  globals->optimize_now = 0;
}

// 1 when the running engine is the PHP version this build accepts.
int check_php_version() {
  const zval* version = zend_get_constant_str("PHP_VERSION", sizeof("PHP_VERSION") - 1);
  if (version == nullptr) {
    print_stderr(
        "[%s] This build of \"%s\" was compiled for PHP version %s. Rebuild it "
        "for your PHP version.\n",
        product_name, product_name, LF_EXPECTED_PHP_VERSION);
    return 0;
  }
  const size_t expected_length = sizeof(LF_EXPECTED_PHP_VERSION) - 1;
  if (Z_TYPE_P(version) == IS_STRING && Z_STRLEN_P(version) == expected_length &&
      std::memcmp(Z_STRVAL_P(version), LF_EXPECTED_PHP_VERSION, expected_length) == 0) {
    return 1;
  }
  print_stderr(
      "[%s] This build of \"%s\" was compiled for PHP version %s. Rebuild it "
      "for your PHP version (%s) or download precompiled binaries.\n",
      product_name, product_name, LF_EXPECTED_PHP_VERSION,
      Z_TYPE_P(version) == IS_STRING ? Z_STRVAL_P(version) : "");
  return 0;
}

void register_constants(int module_number) {
  const int flags = CONST_CS | CONST_PERSISTENT;
  zend_register_string_constant("LANTERNFORGE_VERSION",
                                sizeof("LANTERNFORGE_VERSION") - 1, product_version,
                                flags, module_number);
  struct LongConstant {
    const char* name;
    zend_long value;
  };
  static const LongConstant storage_modes[] = {
      {"LANTERNFORGE_SHM_AND_DISK", 0}, {"LANTERNFORGE_SHM", 1},
      {"LANTERNFORGE_SHM_ONLY", 2},     {"LANTERNFORGE_DISK_ONLY", 3},
      {"LANTERNFORGE_NONE", 4},
  };
  for (const LongConstant& c : storage_modes) {
    zend_register_long_constant(c.name, std::strlen(c.name), c.value, flags,
                                module_number);
  }
}

// Puts a copy of the template record at the head of the engine's Zend
// extension list, without calling its start-up.
void register_zend_extension() {
  zend_extension copy = template_extension;
  copy.handle = nullptr;
  zend_llist_prepend_element(&zend_extensions, &copy);
  // The engine calls op-array handlers only when a registered extension
  // announced one; registration through the list alone does not.
  zend_extension_flags |= ZEND_EXTENSIONS_HAVE_OP_ARRAY_HANDLER;
}

zend_extension* extension_of(zend_llist_element* element) {
  return reinterpret_cast<zend_extension*>(element->data);
}

bool is_foreign_optimizer(const char* name) {
  return std::strcmp(name, "Zend Extension Manager") == 0 ||
         std::strcmp(name, "Zend Optimizer") == 0;
}

// The E_CORE_ERROR below ends the process from inside the engine's error
// handler during start-up, with the engine's own exit status. This handler,
// registered just before, makes that exit report status 1.
void exit_with_status_one() {
  std::fflush(nullptr);
  _exit(1);
}

[[noreturn]] void fail_loaded_twice() {
  std::atexit(exit_with_status_one);
  zend_error(E_CORE_ERROR, "[%s] %s %s can not be loaded twice", product_name,
             product_name, product_version);
  std::exit(1);
}

// Unlinks an element from the engine's Zend extension list; the caller keeps it.
void unlink_element(zend_llist_element* element) {
  if (element->prev != nullptr) {
    element->prev->next = element->next;
  } else {
    zend_extensions.head = element->next;
  }
  if (element->next != nullptr) {
    element->next->prev = element->prev;
  } else {
    zend_extensions.tail = element->prev;
  }
  element->prev = element->next = nullptr;
  zend_extensions.count--;
}

void link_at_head(zend_llist_element* element) {
  element->prev = nullptr;
  element->next = zend_extensions.head;
  if (zend_extensions.head != nullptr) {
    zend_extensions.head->prev = element;
  } else {
    zend_extensions.tail = element;
  }
  zend_extensions.head = element;
  zend_extensions.count++;
}

// Stands in for the last extension's start-up while our element is unlinked:
// runs that start-up, then links our element back in at the list's head.
int relay_startup(zend_extension* extension) {
  extension->startup = process_state.saved_startup;
  int result = 0;
  if (process_state.saved_startup != nullptr) {
    result = process_state.saved_startup(extension);
  }
  process_state.saved_startup = nullptr;

  link_at_head(process_state.moved_entry);
  process_state.moved_entry = nullptr;

  if (process_state.foreign_optimizer != nullptr) {
    process_state.foreign_optimizer = zend_get_extension("Zend Optimizer");
    if (process_state.foreign_optimizer != nullptr) {
      process_state.foreign_optimizer->op_array_handler = nullptr;
    }
  }
  return result;
}

// Walks the engine's Zend extension list: unlinks our own element (to be put
// back at the head by the relay, once every extension has started) and takes
// the op-array handler away from another optimizer.
void take_head_of_extension_list() {
  zend_llist_element* element = zend_extensions.head;
  while (element != nullptr) {
    zend_llist_element* next = element->next;
    zend_extension* record = extension_of(element);
    if (std::strcmp(record->name, product_name) == 0) {
      if (process_state.moved_entry != nullptr) {
        fail_loaded_twice();
      }
      if (element != zend_extensions.tail) {
        // Extensions behind us still start: the relay puts us at the head
        // once the last of them has started.
        zend_extension* last = extension_of(zend_extensions.tail);
        process_state.saved_startup = last->startup;
        last->startup = relay_startup;
        unlink_element(element);
        process_state.moved_entry = element;
      } else if (element != zend_extensions.head) {
        // We start last: nothing starts after us, so move to the head now.
        // The engine's start-up loop has already taken its next element.
        unlink_element(element);
        link_at_head(element);
      }
    } else if (is_foreign_optimizer(record->name)) {
      process_state.foreign_optimizer = record;
      record->op_array_handler = nullptr;
    }
    element = next;
  }
}

zend_result lanternforge_module_startup(int type, int module_number) {
  if (check_php_version() == 0) {
    return SUCCESS;  // inert: loaded, but nothing registered or installed
  }
  ZEND_INIT_MODULE_GLOBALS(lanternforge, globals_ctor, nullptr);
  register_settings(type, module_number);
  register_constants(module_number);
  process_state.version_words =
      compute_version_words(product_version, LF_EXPECTED_PHP_VERSION, ZEND_VERSION);
  process_state.module_started = true;
  log_open(LF_G(log_file));
  if (!process_settings.shm_only && LF_G(cache_dir) != nullptr &&
      !cache_dir_fits(LF_G(cache_dir))) {
    print_stderr(
        "[%s] lanternforge.cache_dir \"%s\" is too long (%zu characters) to hold cache "
        "files: the disk cache is off\n",
        product_name, LF_G(cache_dir), std::strlen(LF_G(cache_dir)));
    process_settings.shm_only = 1;
  }
  if (!process_settings.shm_only && LF_G(cache_dir) != nullptr) {
    make_cache_root(LF_G(cache_dir));
  }
  if (!process_settings.shm_only) {
    // Read now, while the server still runs as the user that started it.
    std::string why;
    if (!load_cache_file_key(LF_G(cache_key_file), LF_G(cache_dir), &why)) {
      print_stderr(
          "[%s] lanternforge.cache_key_file: no usable key, %s; the disk cache is off\n",
          product_name, why.c_str());
      process_settings.shm_only = 1;
    }
  }
  // lanternforge_clear empties the disk cache through this hook.
  disk_cache_clearer = [](const char* cache_dir) { clear_disk_cache(cache_dir); };
  // The engine's bundled opcode cache also takes over the compiler; two
  // caches stacked on one compile would store each other's results.
  const bool other_cache = zend_get_extension(bundled_cache_name) != nullptr;
  if (other_cache) {
    print_stderr(
        "[%s] The engine's bundled opcode cache (%s) is loaded: %s caches nothing\n",
        product_name, bundled_cache_name, product_name);
  }
  if (!other_cache && type == MODULE_PERSISTENT &&
      std::strcmp(sapi_module.name, "cgi") != 0 &&
      std::strcmp(sapi_module.name, "cli") != 0) {
    const std::string name = segment_name_for(sapi_module.name);
#ifndef ZTS
    cache_threads = false;
#endif
    reserve_class_name_slots();
    prepare_shared_strings();
    const uint32_t size = segment_size_for(process_settings.shm_size);
    if (cache_setup(name.c_str(), size) != 0) {
      const int reason = errno;
      zend_error(E_CORE_WARNING, "[%s] Can not create shared memory area", product_name);
      // The server goes on without a shared cache rather than failing: a
      // live segment of our name that this process cannot attach belongs to
      // a running server (and is left alone); a segment that does not fit
      // in /dev/shm, or any other failure, is said with its size and reason.
      print_stderr(
          "[%s] The shared segment of %u megabytes (lanternforge.shm_size) could not be "
          "%s: %s; serving without the shared cache\n",
          product_name, (size != 0 ? size : default_segment_size) >> 20,
          reason == EEXIST ? "attached" : "created", std::strerror(reason));
    } else {
      process_state.cache_root_ready = true;
      install_fork_holds();
      engine_compile_file = zend_compile_file;
      zend_compile_file = lanternforge_compile_file;
      engine_stream_open = zend_stream_open_function;
      zend_stream_open_function = lanternforge_stream_open;
      install_resolve_path();
      install_request_string_handlers();
      start_shared_classes();
    }
  }
  if (!process_state.extension_started) {
    register_zend_extension();
  }
  return SUCCESS;
}

zend_result lanternforge_module_shutdown(int type, int module_number) {
  if (!process_state.cache_root_ready || !process_state.module_started) {
    return SUCCESS;
  }
  zend_compile_file = engine_compile_file;
  zend_stream_open_function = engine_stream_open;
  remove_crash_handler();
  leave_holder_slot(false);
  delete LF_G(holds);
  LF_G(holds) = nullptr;
  stop_shared_classes();
  remove_request_string_handlers();
  remove_resolve_path();
  remove_fork_holds();
  release_compile_tables();
  cache_teardown();
  process_state.cache_root_ready = false;
  log_close();
  unregister_settings(type, module_number);
#ifdef ZTS
  ts_free_id(lanternforge_globals_id);
#endif
  process_state.extension_started = false;
  process_state.module_started = false;
  return SUCCESS;
}

zend_result lanternforge_request_startup(int, int) {
  if (!process_state.cache_root_ready) {
    return SUCCESS;
  }
  LF_G(optimize_now) = 0;
  LF_G(engine_compiling) = 0;
  LF_G(opened) = nothing_found;
  LF_G(opened_primary) = nothing_found;
  LF_G(request_time) = static_cast<uint32_t>(sapi_get_request_time());
  resolve_path_request_start();
  if (platform::refresh_identity()) {
    forget_read_verdicts();
  }
  forget_trusted_directories();
  prepare_crash_report();
  LF_G(in_request) = 1;
  install_crash_handler();
  return SUCCESS;
}

// Runs after the engine has destroyed the request's functions, classes and
// symbol tables, which still read the strings of the blocks they came from:
// only now may the request give its entries back. Until then the crash
// handler reports a fault as the request's and gives the entries back.
zend_result lanternforge_post_deactivate() {
  if (!process_state.cache_root_ready) {
    return SUCCESS;
  }
  LF_G(in_request) = 0;
  if (LF_G(holds) != nullptr) {
    release_holds(LF_G(holds));
  }
  return SUCCESS;
}

}  // namespace
}  // namespace lf

extern "C" {

ZEND_DLEXPORT zend_module_entry* get_module() { return &lf::lanternforge_module_entry; }

// Start-up of the Zend extension: starts the module (unless the module path
// already did), then arranges for our element to head the extension list.
// Returns 0, or -1 when the module could not be started.
ZEND_DLEXPORT int lanternforge_zend_startup(zend_extension*) {
  using lf::process_state;
  process_state.extension_started = true;
  process_state.moved_entry = nullptr;
  process_state.saved_startup = nullptr;
  if (!process_state.module_started &&
      zend_startup_module(&lf::lanternforge_module_entry) != SUCCESS) {
    return -1;
  }
  if (zend_llist_count(&zend_extensions) > 1) {
    lf::take_head_of_extension_list();
  }
  return 0;
}

// Runs as the engine starts a request, before it clears the map-pointer
// slots: the process's slot table grows to cover the segment's classes.
ZEND_DLEXPORT void lanternforge_zend_activate() {
  if (lf::process_state.cache_root_ready) {
    lf::shared_slots_request_start();
    lf::start_request_strings_small();
  }
}

}  // extern "C"
