#include "shell/crash_handler.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "base/asctime_text.h"
#include "base/globals.h"

namespace lf {
namespace {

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

// The report's text, gathered on the stack and written to standard error's
// descriptor with write(2), without stdio: the fault may have come while
// this thread, or another, holds stdio's locks. One write of up to PIPE_BUF
// bytes reaches a pipe whole; a longer report goes out in several.
class ReportText {
 public:
  ReportText& operator<<(const char* text) {
    while (*text != '\0') {
      put(*text++);
    }
    return *this;
  }
  ReportText& operator<<(long long value) {
    // The magnitude as unsigned, which also holds that of the lowest value.
    const auto bits = static_cast<unsigned long long>(value);
    unsigned long long magnitude = value < 0 ? 0ull - bits : bits;
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
      put('-');
    }
    while (n > 0) {
      put(digits[--n]);
    }
    return *this;
  }
  void write_out() {
    const char* p = buffer_;
    while (used_ > 0) {
      const ssize_t n = write(STDERR_FILENO, p, used_);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;  // nowhere to report to
      }
      p += n;
      used_ -= static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  void put(char c) {
    if (used_ == sizeof buffer_) {
      write_out();
    }
    buffer_[used_++] = c;
  }

  char buffer_[PIPE_BUF];
  size_t used_ = 0;
};

}  // namespace

void prepare_crash_report() {
  // A report gives the request's start in local time. Formatting a time
  // costs more than a small cached request, and the handler may not ask
  // for the zone: the offset is looked up here, once per quarter hour.
  LF_G(crash_zone_offset) = LF_G(crash_zone).offset_at(LF_G(request_time));
}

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

bool saved_crash_action(int sig, struct sigaction* out) {
  for (size_t i = 0; i < std::size(crash_signals); ++i) {
    if (installed && crash_signals[i] == sig) {
      *out = saved_actions[i];
      return true;
    }
  }
  return false;
}

}  // namespace lf

// Only async-signal-safe steps: sigaction, getpid, write, raise, atomic
// operations on the segment, and plain reads of the engine's execute data
// (get_active_function_name, zend_get_executed_filename and
// zend_get_executed_lineno only read EG(current_execute_data)'s frames).
extern "C" void crash_handler(int sig) {
  using namespace lf;
  const int saved_errno = errno;
  put_back_saved_handlers();
  installed = false;
  if (!LF_G(in_request)) {
    errno = saved_errno;
    raise(sig);  // not ours to report: the process was between requests
    return;
  }
  // A fault inside one of the directory's critical sections leaves the
  // directory half-changed: the entries then stay recorded as held by this
  // process, and a purge gives them back once the process is gone. The
  // holds are looked at first: a thread with holds has used the directory
  // and so touched its thread-local flags before (a module's thread-local
  // storage may be allocated on a thread's first touch).
  // They go back once the report is made: it reads the names in the
  // blocks they keep, which another process may free as soon as they are
  // given back.
  RequestHolds* holds = LF_G(holds);
  const bool give_back = holds != nullptr && !thread_holds_directory_locks();

  char started[asctime_text_size];
  format_asctime(static_cast<int64_t>(LF_G(request_time)) + LF_G(crash_zone_offset), started);
  ReportText report;
  report << "[" << started << "] [notice] LANTERNFORGE("
         << static_cast<long long>(getpid()) << "): PHP crashed";
  const zend_execute_data* frame = user_frame();
  if (frame != nullptr) {
    const zend_op_array& op_array = frame->func->op_array;
    long long op_index = 0;
    if (frame->opline != nullptr) {
      op_index = frame->opline - op_array.opcodes;
    }
    const char* function = get_active_function_name();
    report << " on opline " << op_index << " of " << (function != nullptr ? function : "")
           << "() at " << zend_get_executed_filename() << ":"
           << static_cast<long long>(zend_get_executed_lineno());
  }
  report << "\n\n";
  if (give_back) {
    give_back_holds(holds);  // takes no lock
  }
  report.write_out();
  errno = saved_errno;
  raise(sig);
}
