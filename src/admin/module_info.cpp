/*
 * Prints the module's table on the phpinfo() page, then its settings. A switch reads true only
 * when the thread's setting and the shared header's switch are both on. Without a started module
 * or a segment, the switches read false and the memory and count rows are left out.
 */
#include "admin/module_info.h"

#include <cstdio>

#include "admin/cache_admin.h"
#include "admin/format_bytes.h"
#include "cache/cache_header.h"
#include "base/globals.h"

extern "C" {
#include "ext/standard/info.h"
}

namespace lf {
namespace {

const char* true_or_false(bool on) { return on ? "true" : "false"; }

void print_bytes_row(const char* name, uint32_t value) {
  char text[format_bytes_buffer_size];
  format_bytes(text, value, 1);
  php_info_print_table_row(2, name, text);
}

// Prints plain digits without grouping; a 32-bit value has at most 10, so the buffer has room.
void print_count_row(const char* name, uint32_t value) {
  char text[format_bytes_buffer_size];
  std::snprintf(text, sizeof text, "%u", value);
  php_info_print_table_row(2, name, text);
}

}  // namespace

void lanternforge_module_info(zend_module_entry* module) {
  php_info_print_table_start();
  php_info_print_table_header(2, "Lanternforge support", "enabled");
  php_info_print_table_row(2, "Version", "0.9.6.1");
  // An inert module has no segment and no per-thread state to read.
  const CacheHeader* header = process_state.module_started ? cache_header : nullptr;
  // Each of the three conditions tests `header` first, so short-circuit evaluation keeps LF_G and
  // the switch from being read when it is null.
  php_info_print_table_row(
      2, "Caching Enabled",
      true_or_false(header != nullptr && LF_G(enable) && switch_on(header->caching_on)));
  php_info_print_table_row(2, "Optimizer Enabled",
                           true_or_false(header != nullptr && LF_G(optimizer) &&
                                         switch_on(header->optimizer_on)));
  php_info_print_table_row(2, "Check mtime Enabled",
                           true_or_false(header != nullptr && LF_G(check_mtime) &&
                                         switch_on(header->check_mtime_on)));
  if (header != nullptr) {
    // Read under the locks, printed after them: printing runs output
    // handlers, which may run scripts.
    const CacheCounters counters = read_cache_counters();
    print_bytes_row("Memory Size", counters.memory_size);
    print_bytes_row("Memory Available", counters.available);
    // A segment of 33,554,432 bytes with 1,048,576 available shows 32,505,856 here.
    print_bytes_row("Memory Allocated", counters.memory_size - counters.available);
    print_count_row("Cached Scripts", counters.cached_count);
    print_count_row("Removed Scripts", counters.removed_count);
  }
  php_info_print_table_end();
  display_ini_entries(module);
}

}  // namespace lf
