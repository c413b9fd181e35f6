// Preloaded before the sanitizer runtimes into the engine's programs for the
// sanitized tests (LF_PRELOAD; see cmake/sanitized.cmake).
//
// 1. dlopen without RTLD_DEEPBIND. The engine opens extensions with
//    dlopen(RTLD_GLOBAL | RTLD_DEEPBIND) unless it was itself built with
//    AddressSanitizer (Zend/zend_portability.h, DL_LOAD), and the ASan runtime
//    aborts the process on any RTLD_DEEPBIND dlopen (a library bound deep
//    could reach the C library's malloc and free past the runtime's). This
//    dlopen drops the flag and hands the call on to the next dlopen in the
//    search order (the ASan runtime's, then the C library's). Without the
//    flag, the extension's references to its own exported symbols would bind
//    to those of an extension loaded before it; the sanitized builds are
//    linked with -Bsymbolic for that.
//
// 2. The UBSan report file. With the ASan runtime in the process, the UBSan
//    runtime does not act on the log_path of UBSAN_OPTIONS and reports to
//    stderr; this sets its report path from that option, so its reports land
//    beside ASan's.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using dlopen_fn = void* (*)(const char*, int);
using set_report_path_fn = void (*)(const char*);

// The value of the last log_path= in a sanitizer option string, or "".
std::string log_path(const char* options) {
  std::string found;
  if (options == nullptr) {
    return found;
  }
  std::string text(options);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string entry = text.substr(start, end - start);
    if (entry.rfind("log_path=", 0) == 0) {
      found = entry.substr(std::strlen("log_path="));
    }
    start = end + 1;
  }
  return found;
}

__attribute__((constructor)) void set_ubsan_report_path() {
  // Preloaded objects are all loaded before any of their constructors run.
  void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (ubsan == nullptr) {
    return;
  }
  auto set = reinterpret_cast<set_report_path_fn>(dlsym(ubsan, "__sanitizer_set_report_path"));
  std::string path = log_path(std::getenv("UBSAN_OPTIONS"));
  if (set != nullptr && !path.empty()) {
    // The runtime keeps its own copy of the path.
    set(path.c_str());
  }
  dlclose(ubsan);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  // Looked up on each call: cheap next to a dlopen, and safe whichever
  // object's constructor calls first.
  auto next = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
  if (next == nullptr) {
    return nullptr;
  }
  return next(file, mode & ~RTLD_DEEPBIND);
}
