#include "shell/fork_holds.h"

#include <pthread.h>

extern "C" {
#include "php.h"
}

#include "base/globals.h"
#include "cache/directory.h"
#include "cache/request_holds.h"

namespace lf {
namespace {

zif_handler engine_pcntl_fork = nullptr;

// Set while this thread's pcntl_fork runs: the child it makes goes on
// running the request, so it keeps the holds.
thread_local bool in_pcntl_fork = false;

RequestHolds* holds_of_running_request() {
#ifdef ZTS
  if (tsrm_get_ls_cache() == nullptr) {
    return nullptr;  // a thread the engine does not know
  }
#endif
  if (!process_state.cache_root_ready || !LF_G(in_request)) {
    return nullptr;
  }
  RequestHolds* holds = LF_G(holds);
  return holds != nullptr && !holds->empty() ? holds : nullptr;
}

// In the child of every fork. One that pcntl_fork did not make (proc_open's,
// which goes on to exec a program, or a host's) holds nothing.
void child_after_fork() {
  if (in_pcntl_fork) {
    return;
  }
  if (RequestHolds* holds = holds_of_running_request()) {
    forget_copied_holds(holds);
  }
}

ZEND_NAMED_FUNCTION(pcntl_fork_keeping_holds) {
  RequestHolds* holds = holds_of_running_request();
  if (holds != nullptr) {
    hold_for_fork(holds);
  }
  in_pcntl_fork = true;
  engine_pcntl_fork(execute_data, return_value);
  in_pcntl_fork = false;
  if (holds == nullptr) {
    return;
  }
  const zend_long pid = Z_TYPE_P(return_value) == IS_LONG ? Z_LVAL_P(return_value) : -1;
  if (pid == 0) {
    adopt_holds_after_fork(holds);
  } else if (pid > 0) {
    parent_after_fork(holds);
  } else {
    unhold_after_failed_fork(holds);
  }
}

zend_function* pcntl_fork_function() {
  auto* f = static_cast<zend_function*>(
      zend_hash_str_find_ptr(CG(function_table), "pcntl_fork", sizeof("pcntl_fork") - 1));
  return f != nullptr && f->type == ZEND_INTERNAL_FUNCTION ? f : nullptr;
}

}  // namespace

void install_fork_holds() {
  static const bool child_handler =
      pthread_atfork(nullptr, nullptr, child_after_fork) == 0;
  (void)child_handler;
  zend_function* f = pcntl_fork_function();
  if (f != nullptr && engine_pcntl_fork == nullptr) {
    engine_pcntl_fork = f->internal_function.handler;
    f->internal_function.handler = pcntl_fork_keeping_holds;
  }
}

void remove_fork_holds() {
  if (engine_pcntl_fork == nullptr) {
    return;
  }
  if (zend_function* f = pcntl_fork_function()) {
    f->internal_function.handler = engine_pcntl_fork;
  }
  engine_pcntl_fork = nullptr;
}

}  // namespace lf
