// A small Zend extension used by the tests to watch the engine's Zend
// extension list. Built in variants that differ in PROBE_NAME; the variant
// with PROBE_REPORTS registers the PHP function probe_zend_extensions(),
// which describes the list as it stands while scripts run.
//
// Every variant's start-up writes "probe startup: <name>" to standard error,
// so a test sees that the engine (or a relay) called it.

extern "C" {
#include "php.h"
#include "zend_extensions.h"
}

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef PROBE_NAME
#error "PROBE_NAME names the variant"
#endif

namespace {

int probe_startup(zend_extension*);

#ifdef PROBE_HAS_OP_ARRAY_HANDLER
void probe_op_array_handler(zend_op_array*) {}
#define PROBE_OP_ARRAY_HANDLER probe_op_array_handler
#else
#define PROBE_OP_ARRAY_HANDLER nullptr
#endif

#ifdef PROBE_REPORTS
const char* object_of(const void* code) {
  Dl_info info;
  if (code == nullptr || dladdr(code, &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  return slash != nullptr ? slash + 1 : info.dli_fname;
}

// One line per list element, head first:
// name | handle set | op_array_handler set | object holding its start-up.
// Then "count <n> walked <m>".
PHP_FUNCTION(probe_zend_extensions) {
  ZEND_PARSE_PARAMETERS_NONE();
  std::string report;
  size_t walked = 0;
  for (zend_llist_element* e = zend_extensions.head; e != nullptr; e = e->next) {
    auto* ext = reinterpret_cast<zend_extension*>(e->data);
    report += std::string(ext->name) + "|" + (ext->handle ? "1" : "0") + "|" +
              (ext->op_array_handler ? "1" : "0") + "|" +
              object_of(reinterpret_cast<const void*>(ext->startup)) + "\n";
    ++walked;
  }
  report += "count " + std::to_string(zend_llist_count(&zend_extensions)) +
            " walked " + std::to_string(walked) + "\n";
  RETURN_STRINGL(report.data(), report.size());
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_probe_zend_extensions, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry probe_functions[] = {
    PHP_FE(probe_zend_extensions, arginfo_probe_zend_extensions) PHP_FE_END};

zend_module_entry probe_module = {
    STANDARD_MODULE_HEADER, "probe", probe_functions, nullptr, nullptr, nullptr,
    nullptr, nullptr, "1", STANDARD_MODULE_PROPERTIES};
#endif

int probe_startup(zend_extension*) {
  std::fprintf(stderr, "probe startup: %s\n", PROBE_NAME);
#ifdef PROBE_REPORTS
  return zend_startup_module(&probe_module) == SUCCESS ? SUCCESS : FAILURE;
#else
  return SUCCESS;
#endif
}

}  // namespace

extern "C" {
ZEND_DLEXPORT zend_extension_version_info extension_version_info = {
    ZEND_EXTENSION_API_NO, ZEND_EXTENSION_BUILD_ID};

ZEND_DLEXPORT zend_extension zend_extension_entry = {
    PROBE_NAME, "1", "tests", "", "", probe_startup,
    nullptr, nullptr, nullptr, nullptr, PROBE_OP_ARRAY_HANDLER,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1};
}
