#include "shell/crash_handler.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <ctime>

#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "shell/globals.h"

namespace lf {
namespace {

using Handler = void (*)(int);

constexpr int crash_signals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT};

// The dispositions in force before the handler was installed, whole
// (flags and mask included), in the order of crash_signals, and whether it
// is installed. Dispositions belong to the process, so these do too.
struct sigaction saved_actions[4];
bool installed = false;

// A kept disposition that is the crash handler itself (installed by someone
// else before us, say) goes back as the default: raising the signal again
// must not come back here.
void put_back_saved_handlers() {
  for (size_t i = 0; i < std::size(crash_signals); ++i) {
    struct sigaction action = saved_actions[i];
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == crash_handler) {
      action.sa_handler = SIG_DFL;
    }
    sigaction(crash_signals[i], &action, nullptr);
  }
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
  if (installed) {
    return;  // installed once per process; the signal dispositions survive a fork
  }
  struct sigaction action {};
  action.sa_handler = crash_handler;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(crash_signals); ++i) {
    sigaction(crash_signals[i], &action, &saved_actions[i]);
  }
  installed = true;
}

void remove_crash_handler() {
  if (!installed) {
    return;
  }
  put_back_saved_handlers();
  installed = false;
}

void (*saved_crash_disposition(int sig))(int) {
  for (size_t i = 0; i < std::size(crash_signals); ++i) {
    if (installed && crash_signals[i] == sig && !(saved_actions[i].sa_flags & SA_SIGINFO)) {
      return saved_actions[i].sa_handler;
    }
  }
  return nullptr;
}

}  // namespace lf

extern "C" void crash_handler(int sig) {
  using namespace lf;
  std::fflush(stdout);
  std::fflush(stderr);
  put_back_saved_handlers();
  installed = false;
  if (!LF_G(in_request)) {
    raise(sig);  // not ours to report: the process was between requests
    return;
  }
  // A fault inside one of the directory's critical sections leaves the
  // directory half-changed and its locks held by this very thread: waiting
  // for them would never end, and using them would build on a broken state.
  // The entries then stay recorded as held by this process, and a purge gives
  // them back once the process is gone.
  if (!thread_holds_directory_locks() && LF_G(holds) != nullptr) {
    give_back_holds(LF_G(holds));
  }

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
