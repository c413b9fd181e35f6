#include "shm/segment_name.h"

#include <cinttypes>
#include <cstdio>

extern "C" {
#include "php.h"
#include "zend_execute.h"
#include "zend_extensions.h"
}

namespace lf {
namespace {

uint32_t djb_hash(const char* text) {
  uint32_t h = 5381;
  for (; *text != '\0'; ++text) {
    h = h * 33 + static_cast<unsigned char>(*text);
  }
  return h;
}

}  // namespace

std::string segment_name_for(const char* sapi_name) {
  // The address of an engine function stands for where the engine's code,
  // and with it every op handler, was loaded.
  const auto engine_address = reinterpret_cast<uintptr_t>(&zend_execute);
  const uint32_t build = djb_hash(PHP_VERSION " " ZEND_EXTENSION_BUILD_ID);
  char name[260];
  snprintf(name, sizeof name, "/tmp/lanternforge.%s.%" PRIxPTR "-%08" PRIx32, sapi_name,
                engine_address, build);
  return name;
}

}  // namespace lf
