#include "shell/crash_handler.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "shell/globals.h"

namespace lf {
namespace {

using Handler = void (*)(int);

Handler restorable(Handler saved) { return saved == crash_handler ? SIG_DFL : saved; }

void put_back_saved_handlers() {
  signal(SIGSEGV, restorable(LF_G(saved_sigsegv)));
  signal(SIGFPE, restorable(LF_G(saved_sigfpe)));
  signal(SIGILL, restorable(LF_G(saved_sigill)));
  signal(SIGABRT, restorable(LF_G(saved_sigabrt)));
}

// The innermost frame that runs user code, or null.
const zend_execute_data* user_frame() {
  const zend_execute_data* ex = EG(current_execute_data);
  while (ex != nullptr && (ex->func == nullptr || !ZEND_USER_CODE(ex->func->type))) {
    ex = ex->prev_execute_data;
  }
  return ex;
}

}  // namespace

void install_crash_handler() {
  LF_G(saved_sigsegv) = signal(SIGSEGV, crash_handler);
  LF_G(saved_sigfpe) = signal(SIGFPE, crash_handler);
  LF_G(saved_sigill) = signal(SIGILL, crash_handler);
  LF_G(saved_sigabrt) = signal(SIGABRT, crash_handler);
  LF_G(crash_handler_installed) = 1;
}

void remove_crash_handler() {
  if (!LF_G(crash_handler_installed)) {
    return;
  }
  put_back_saved_handlers();
  LF_G(crash_handler_installed) = 0;
}

}  // namespace lf

extern "C" void crash_handler(int sig) {
  using namespace lf;
  std::fflush(stdout);
  std::fflush(stderr);
  put_back_saved_handlers();
  LF_G(crash_handler_installed) = 0;
  // A fault inside one of the directory's critical sections leaves the
  // directory half-changed and its locks held by this very thread: waiting
  // for them would never end, and using them would build on a broken state.
  // The entries then stay recorded as held by this process, and a purge gives
  // them back once the process is gone. The held-entry nodes are request
  // memory, which the process does not touch from here.
  if (!thread_holds_directory_locks()) {
    give_back_used_entries(LF_G(used_entries));
  }
  LF_G(used_entries) = nullptr;

  const time_t started = static_cast<time_t>(LF_G(request_time));
  struct tm local {};
  char time_text[64] = "";
  if (localtime_r(&started, &local) != nullptr) {
    asctime_r(&local, time_text);
  }
  const int pid = static_cast<int>(getpid());
  const zend_execute_data* frame = user_frame();
  if (frame != nullptr) {
    const zend_op_array& op_array = frame->func->op_array;
    const long op_index = frame->opline != nullptr ? static_cast<long>(frame->opline - op_array.opcodes) : 0;
    const char* function = get_active_function_name();
    std::fprintf(stderr,
                 "[%s] [notice] LANTERNFORGE(%d): PHP crashed on opline %ld of %s() at %s:%u\n\n",
                 time_text, pid, op_index, function != nullptr ? function : "",
                 zend_get_executed_filename(), zend_get_executed_lineno());
  } else {
    std::fprintf(stderr, "[%s] [notice] LANTERNFORGE(%d): PHP crashed\n\n", time_text, pid);
  }
  std::fflush(stderr);
  raise(sig);
}
