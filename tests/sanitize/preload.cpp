// Preloaded before the sanitizer runtimes into the engine's programs for the
// sanitized tests. The engine opens extensions with
// dlopen(RTLD_GLOBAL | RTLD_DEEPBIND) unless it was itself built with
// AddressSanitizer (Zend/zend_portability.h, DL_LOAD), and the ASan runtime
// aborts the process on any RTLD_DEEPBIND dlopen (a library bound deep could
// reach the C library's malloc and free past the runtime's). This dlopen
// drops the flag
// and hands the call on to the next dlopen in the search order (the ASan
// runtime's, then the C library's).
//
// Without RTLD_DEEPBIND the extension's undefined symbols are looked up in
// the global scope first. The extension exports only the engine's entry
// points (src/shell/exports.map) and takes every engine symbol from the
// program anyway, so for it the flag changes nothing else.
#include <dlfcn.h>

namespace {
using dlopen_fn = void* (*)(const char*, int);
}

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  // Looked up on each call: cheap next to a dlopen, and safe whichever
  // object's constructor calls first.
  auto next = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
  if (next == nullptr) {
    return nullptr;
  }
  return next(file, mode & ~RTLD_DEEPBIND);
}
