// Per-thread state of the extension and the process-wide state of the shell.
//
// ExtensionGlobals lives in the engine's module-globals mechanism: a plain
// global in a non-thread-safe engine, a thread resource in a thread-safe one.
// Engine-facing: includes the engine's headers.
#pragma once

extern "C" {
#include "php.h"
#include "zend_extensions.h"
}

#include <cstdint>

#include "base/asctime_text.h"
#include "base/version_words.h"

namespace lf {

struct CacheEntry;
struct FilterPattern;
class RequestHolds;

// What an open found in the cache for a handle: the (held) entry, or the
// reloads of an entry it found stale and retired, for the compile that
// stores the new version.
struct OpenFinding {
  zend_file_handle* handle;  // the handle it is for, or null
  CacheEntry* entry;
  int32_t reloads;
};

constexpr OpenFinding nothing_found{nullptr, nullptr, 1};

struct ExtensionGlobals {
  RequestHolds* holds;         // the cache entries this request holds; process memory
  zend_bool enable;            // caching for this thread
  zend_bool optimizer;         // optimizer for this thread
  zend_bool check_mtime;       // compare mtime and size with the cached entry
  zend_bool optimize_now;      // set while a compile for the cache is optimised
  char* cache_dir;             // root of the disk cache
  char* cache_key_file;        // the cache files' secret; empty: in cache_dir
  char* log_file;              // log file name; empty: standard error
  char* allowed_admin_path;    // ';'-separated directories of admin scripts
  uint32_t request_time;       // the request's start, 32-bit seconds
  FilterPattern* filter_list;  // this thread's filter patterns, or null
  zend_class_entry* restoring_class;  // the class being restored, or null
  uint32_t engine_compiling;          // >0 while the engine's compiler runs for us
  // What the engine's open of an include found (opened), for the compile
  // that follows it; and the same for the server's primary script, whose
  // open comes before the compiles of a prepended file: kept apart, so that
  // those neither take nor drop it.
  OpenFinding opened;
  OpenFinding opened_primary;
  // A handle whose open found neither an entry nor a usable cache file (and
  // its name): the compile that follows does not try the file again.
  zend_file_handle* disk_missed_handle;
  zend_string* disk_missed_name;
  // Whether a request runs (the crash handler reports only then).
  zend_bool in_request;
  // The local zone's offset at the request's start, for the crash report's
  // time (the handler may not ask for it), and where it was looked up.
  int64_t crash_zone_offset;
  ZoneOffsetCache crash_zone;
};

}  // namespace lf

// The engine's macros name the type zend_<module>_globals.
typedef lf::ExtensionGlobals zend_lanternforge_globals;
extern "C" {
ZEND_EXTERN_MODULE_GLOBALS(lanternforge)
}
#define LF_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(lanternforge, v)

namespace lf {

// Process-wide state, written only while the engine starts up or shuts down.
struct ProcessState {
  bool extension_started = false;  // the Zend extension start-up ran
  bool module_started = false;     // constants and version words are in place
  // Set once this process has a shared cache root; request hooks and module
  // shutdown do nothing in a process without one.
  bool cache_root_ready = false;
  zend_llist_element* moved_entry = nullptr;  // our list element while unlinked
  startup_func_t saved_startup = nullptr;     // last extension's own start-up
  zend_extension* foreign_optimizer = nullptr;
  VersionWords version_words{};
};

extern ProcessState process_state;

}  // namespace lf
