#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/file_lock.h"
#include "base/process_settings.h"

namespace lf {
namespace {

constexpr size_t line_buffer_size = 512;

FILE* log_stream = nullptr;
int log_fd = -1;
std::string log_path;
// The process that opened log_stream. A forked child shares the parent's open
// file description and with it the byte lock's owner, so it opens the file
// again before it first writes; only then does the lock exclude the parent.
pid_t log_owner = 0;
// The byte lock's owner is the open file description, which the threads of a
// process share: threads serialise on this mutex.
std::mutex log_mutex;

bool logging_to_file() { return log_stream != nullptr && log_stream != stderr; }

void reopen_in_this_process() {
  if (log_owner == getpid()) {
    return;
  }
  log_owner = getpid();
  FILE* own = std::fopen(log_path.c_str(), "a");
  if (own == nullptr) {
    return;  // keep the inherited stream: lines still arrive, unlocked
  }
  std::fclose(log_stream);
  log_stream = own;
  log_fd = fileno(own);
}

}  // namespace

void log_open(const char* file_name) {
  log_path = file_name != nullptr ? file_name : "";
  log_stream = log_path.empty() ? nullptr : std::fopen(log_path.c_str(), "a");
  if (log_stream == nullptr) {
    log_stream = stderr;
  }
  log_fd = fileno(log_stream);
  log_owner = getpid();
}

void log_close() {
  if (log_stream == nullptr) {
    return;
  }
  std::fflush(log_stream);
  if (log_stream != stderr) {
    std::fclose(log_stream);
  }
  log_stream = nullptr;
  log_fd = -1;
}

void log_debug(const char* format, ...) {
  if ((process_settings.debug & 1) == 0) {
    return;
  }
  char line[line_buffer_size];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);

  if (!logging_to_file()) {
    std::fputs(line, stderr);
    std::fflush(stderr);
    return;
  }
  std::lock_guard<std::mutex> guard(log_mutex);
  reopen_in_this_process();
  platform::lock_byte(log_fd, true);
  std::fputs(line, log_stream);
  std::fflush(log_stream);
  platform::unlock_byte(log_fd);
}

void print_stderr(const char* format, ...) {
  char line[line_buffer_size];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace lf
