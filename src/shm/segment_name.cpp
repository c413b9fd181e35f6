#include "shm/segment_name.h"

#include <cinttypes>
#include <cstdio>

#include <unistd.h>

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
  // and with it every op handler, was loaded. The user and the process
  // that start the module stand for the server: its workers inherit the
  // name, and no other server derives it, whatever its address layout.
  const auto engine_address = reinterpret_cast<uintptr_t>(&zend_execute);
  const uint32_t build = djb_hash(PHP_VERSION " " ZEND_EXTENSION_BUILD_ID);
  char name[260];
  snprintf(name, sizeof name, "/tmp/lanternforge.%s.u%u.p%d.%" PRIxPTR "-%08" PRIx32, sapi_name,
           static_cast<unsigned>(geteuid()), static_cast<int>(getpid()), engine_address, build);
  return name;
}

}  // namespace lf
