// PHP functions that only the test build of the extension has: they show the
// shared segment to scripts, so that tests see what every process maps.
//
//   lanternforge_test_segment(): array with the root record's address, the
//     arena's base and size, the creator's pid, this process's pid, and the
//     free bytes; null when this process has no segment.
//   lanternforge_test_store(int value): allocates 8 bytes in the segment,
//     stores value there and returns the address.
//   lanternforge_test_load(int address): the value stored at an address that
//     lanternforge_test_store returned (in any process), or null when the
//     address does not lie inside the segment's heap.
//   lanternforge_test_crash(int signal, string around = ""): faults on
//     purpose: SIGSEGV by writing through a null pointer, any other signal
//     by raising it; with around "directory_locks", while this thread holds
//     the directory's locks; with "stderr_lock_elsewhere", while another
//     thread of the process holds stderr's stdio lock and never lets it go.
//   lanternforge_test_crash_at_end(int signal): a resource that raises the
//     signal when the engine frees it at the end of the request, after the
//     script has finished (no PHP code is executing then).
//   lanternforge_test_with_locks_held(callable): calls it while this thread
//     holds the directory's locks and returns its result.
//   lanternforge_test_saved_handlers(): for SIGSEGV, SIGFPE, SIGILL and
//     SIGABRT, what request start-up kept as the handler before its own:
//     "default", "crash_handler", "siginfo" (a handler taking siginfo),
//     "other", or null when none is kept.
//   lanternforge_test_install_crash_handler_again(): installs the crash
//     handler once more, so that the kept handlers are the crash handler.
//   lanternforge_test_siginfo_handler_below(): puts a handler taking siginfo
//     (SA_SIGINFO) in place for the four signals as if installed before the
//     crash handler, which keeps it. Called, it writes "siginfo handler:
//     signal S with the siginfo of signal I from process P, context C" to
//     standard error (I and P from its siginfo, C 1 when it got a context)
//     and raises the signal again with the default disposition.
//   lanternforge_test_check(): null when the directory's invariants hold,
//     else the first one broken.
//   lanternforge_test_holders(): the recorded holds, one array (file, pid,
//     count) per entry and slot of the holder table.
//   lanternforge_test_class_name_slots(): the class-entry cache slots of
//     stored class names: range, used, lowest; null without a table.
//   lanternforge_test_record_disk_clears(): puts a stand-in for the disk
//     cache's clearing function in place, which only counts its calls;
//     lanternforge_test_disk_clears() returns the directories it was given.
//   lanternforge_test_cached_keys(): the keys of the entries in the cache
//     directory's table, sorted; null when this process has no segment.
//   lanternforge_test_class_records(int limit = -1): [the class records
//     built in the segment so far (prototypes and linked classes), the times
//     this process declared a script's classes from the segment, the
//     segment's next never-used map-pointer slot]; a limit
//     of 0 or more replaces, for this process, the number of map-pointer
//     slots past which the segment gives out no more.
//   lanternforge_test_pause_store(string window, string reached, string gate):
//     the next store of this process, at `window` ("before_store": before it
//     looks for the version it stores; "before_insert": before it publishes),
//     creates the file `reached` and waits until the file `gate` exists (at
//     most 30 s), once.
//   lanternforge_test_ops(string function = ""): the ops of the user function
//     of that name (lower case), or of the calling code when empty: one
//     string per op, its opcode's name, with "/" and the engine's handler
//     choice for it (see engine_handlers.h) when that is not the plain one;
//     null when there is no such function.
//   lanternforge_test_dump_ops(string file, bool optimize, bool engine = false):
//     compiles the file with the engine's compiler, through the optimizer
//     when `optimize`, then with `engine` also through the engine's passes of
//     lanternforge.optimization_level as a compile for the cache runs them
//     (with the cache's compile options), and writes the op arrays it made
//     (the main one, its functions, closures and methods) to standard error
//     with the engine's zend_dump_op_array; true when it compiled. Its
//     functions and classes stay declared.
//   lanternforge_test_engine_literals(string function): for the user function
//     of that name (lower case; "class::method" for a method), whether each
//     of its string literals ("literals") and variable names ("vars"), and
//     the string keys of its array literals, nested ones included
//     ("keys"), for a method each key of its class's member tables
//     ("members") and the string keys of its class's constant and default
//     property arrays ("member keys"), is
//     the engine's own permanent interned string of its content ("engine"),
//     one of the segment's shared strings ("shared") or neither ("own");
//     null when there is no such function.
//   lanternforge_test_request_strings(string function): the number of
//     strings in the request's interned-string table ("table"), whether each
//     key of $_GET is interned ("get keys"), and whether every string literal
//     of the user function of that name (lower case) is interned
//     ("literals interned"; null when there is no such function).

extern "C" {
#include "php.h"
}

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "admin/control_functions.h"
#include "admin/disk_clear_hook.h"
#include "base/globals.h"
#include "base/process_settings.h"
#include "cache/cache_entry.h"
#include "cache/cache_header.h"
#include "cache/class_name_table.h"
#include "cache/directory.h"
#include "cache/directory_lock.h"
#include "cache/engine_strings.h"
#include "cache/holder_table.h"
#include "cache/store_script.h"
#include "optimizer/engine_handlers.h"
#include "optimizer/engine_passes.h"
#include "restore/shared_classes.h"
#include "restore/shared_slots.h"
#include "shell/crash_handler.h"
#include "shm/allocator.h"

extern "C" {
#include "Optimizer/zend_dump.h"
}

namespace {

bool in_heap(const lf::ShmArena* arena, uintptr_t address) {
  const auto start = reinterpret_cast<uintptr_t>(arena);
  return address >= start + arena->first_block + sizeof(lf::ShmBlock) &&
         address + sizeof(zend_long) <= start + arena->size && address % 8 == 0;
}

PHP_FUNCTION(lanternforge_test_segment) {
  ZEND_PARSE_PARAMETERS_NONE();
  lf::CacheHeader* header = lf::cache_header;
  if (header == nullptr) {
    RETURN_NULL();
  }
  array_init(return_value);
  add_assoc_long(return_value, "header",
                 static_cast<zend_long>(reinterpret_cast<uintptr_t>(header)));
  add_assoc_long(
      return_value, "base",
      static_cast<zend_long>(reinterpret_cast<uintptr_t>(header->arena->base_address)));
  add_assoc_long(return_value, "size", header->arena->size);
  add_assoc_long(return_value, "owner_pid", header->owner_pid);
  add_assoc_long(return_value, "pid", getpid());
  add_assoc_long(return_value, "memory_size", header->memory_size);
  add_assoc_long(return_value, "available", lf::arena_available(header->arena));
}

PHP_FUNCTION(lanternforge_test_store) {
  zend_long value;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_LONG(value)
  ZEND_PARSE_PARAMETERS_END();
  if (lf::cache_header == nullptr) {
    RETURN_NULL();
  }
  auto* slot =
      static_cast<zend_long*>(lf::arena_alloc(lf::cache_header->arena, sizeof value));
  if (slot == nullptr) {
    RETURN_NULL();
  }
  *slot = value;
  RETURN_LONG(static_cast<zend_long>(reinterpret_cast<uintptr_t>(slot)));
}

PHP_FUNCTION(lanternforge_test_load) {
  zend_long address;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_LONG(address)
  ZEND_PARSE_PARAMETERS_END();
  const auto at = static_cast<uintptr_t>(address);
  if (lf::cache_header == nullptr || !in_heap(lf::cache_header->arena, at)) {
    RETURN_NULL();
  }
  RETURN_LONG(*reinterpret_cast<const zend_long*>(at));
}

// An invalid memory access the sanitizers leave to the signal handlers; the
// address comes from a variable, so the compiler cannot turn the store into
// a trap of its own.
volatile uintptr_t nowhere = 0;
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void write_nowhere() {
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}

// lock_stderr_in_another_thread starts a thread that takes stderr's stdio
// lock and keeps it, with every signal blocked so that none is ever handled
// there, and returns once that thread holds the lock.
sem_t stderr_locked;

void* keep_stderr_locked(void*) {
  flockfile(stderr);
  sem_post(&stderr_locked);
  for (;;) {
    pause();
  }
}

void lock_stderr_in_another_thread() {
  sem_init(&stderr_locked, 0, 0);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);  // the new thread inherits it
  pthread_t thread;
  const int created = pthread_create(&thread, nullptr, keep_stderr_locked, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (created != 0) {
    return;
  }
  pthread_detach(thread);
  while (sem_wait(&stderr_locked) != 0 && errno == EINTR) {
  }
}

PHP_FUNCTION(lanternforge_test_crash) {
  zend_long sig;
  zend_string* around = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 2)
  Z_PARAM_LONG(sig)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR(around)
  ZEND_PARSE_PARAMETERS_END();
  if (around != nullptr && zend_string_equals_literal(around, "directory_locks") &&
      lf::cache_header != nullptr) {
    // Never released: the fault ends the process inside the section.
    new lf::DirectoryLock;
  }
  if (around != nullptr && zend_string_equals_literal(around, "stderr_lock_elsewhere")) {
    lock_stderr_in_another_thread();
  }
  if (sig == SIGSEGV) {
    write_nowhere();
  }
  raise(static_cast<int>(sig));
}

int crash_resource_type = -1;

void raise_on_free(zend_resource* resource) {
  raise(static_cast<int>(reinterpret_cast<intptr_t>(resource->ptr)));
}

PHP_FUNCTION(lanternforge_test_crash_at_end) {
  zend_long sig;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_LONG(sig)
  ZEND_PARSE_PARAMETERS_END();
  if (crash_resource_type == -1) {
    crash_resource_type = zend_register_list_destructors_ex(raise_on_free, nullptr,
                                                            "lanternforge crash", 0);
  }
  RETURN_RES(zend_register_resource(reinterpret_cast<void*>(static_cast<intptr_t>(sig)),
                                    crash_resource_type));
}

PHP_FUNCTION(lanternforge_test_with_locks_held) {
  zend_fcall_info fci;
  zend_fcall_info_cache fcc;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_FUNC(fci, fcc)
  ZEND_PARSE_PARAMETERS_END();
  if (lf::cache_header == nullptr) {
    RETURN_NULL();
  }
  lf::DirectoryLock lock;
  if (!lock.held()) {
    RETURN_FALSE;
  }
  fci.retval = return_value;
  zend_call_function(&fci, &fcc);
}

void add_handler_kind(zval* array, const char* name, int sig) {
  struct sigaction action {};
  if (!lf::saved_crash_action(sig, &action)) {
    add_assoc_null(array, name);
  } else if (action.sa_flags & SA_SIGINFO) {
    add_assoc_string(array, name, "siginfo");
  } else if (action.sa_handler == SIG_DFL) {
    add_assoc_string(array, name, "default");
  } else if (action.sa_handler == crash_handler) {
    add_assoc_string(array, name, "crash_handler");
  } else {
    add_assoc_string(array, name, "other");
  }
}

PHP_FUNCTION(lanternforge_test_saved_handlers) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  add_handler_kind(return_value, "SIGSEGV", SIGSEGV);
  add_handler_kind(return_value, "SIGFPE", SIGFPE);
  add_handler_kind(return_value, "SIGILL", SIGILL);
  add_handler_kind(return_value, "SIGABRT", SIGABRT);
}

PHP_FUNCTION(lanternforge_test_install_crash_handler_again) {
  ZEND_PARSE_PARAMETERS_NONE();
  lf::install_crash_handler();
}

// Appends the decimal digits of `value` at `out`; returns the end.
char* put_decimal(char* out, long value) {
  char digits[24];
  int n = 0;
  unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value)
                                      : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    *out++ = '-';
  }
  while (n > 0) {
    *out++ = digits[--n];
  }
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text != '\0') {
    *out++ = *text++;
  }
  return out;
}

void report_siginfo(int sig, siginfo_t* info, void* context) {
  char line[160];
  char* end = put_text(line, "siginfo handler: signal ");
  end = put_decimal(end, sig);
  end = put_text(end, " with the siginfo of signal ");
  end = put_decimal(end, info != nullptr ? info->si_signo : -1);
  end = put_text(end, " from process ");
  end = put_decimal(end, info != nullptr ? info->si_pid : -1);
  end = put_text(end, ", context ");
  end = put_decimal(end, context != nullptr ? 1 : 0);
  end = put_text(end, "\n");
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(end - line));
  signal(sig, SIG_DFL);
  raise(sig);
}

PHP_FUNCTION(lanternforge_test_siginfo_handler_below) {
  ZEND_PARSE_PARAMETERS_NONE();
  lf::remove_crash_handler();
  struct sigaction action {};
  action.sa_sigaction = report_siginfo;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGFPE, SIGILL, SIGABRT}) {
    sigaction(sig, &action, nullptr);
  }
  lf::install_crash_handler();
}

PHP_FUNCTION(lanternforge_test_class_name_slots) {
  ZEND_PARSE_PARAMETERS_NONE();
  if (lf::cache_header == nullptr || lf::cache_header->class_names == nullptr) {
    RETURN_NULL();
  }
  lf::DirectoryLock lock(0);
  if (!lock.held()) {
    RETURN_NULL();
  }
  const lf::ClassNameTable* table = lf::cache_header->class_names;
  array_init(return_value);
  add_assoc_long(return_value, "range", table->range);
  add_assoc_long(return_value, "used", table->used);
  add_assoc_long(return_value, "lowest", table->lowest);
}

PHP_FUNCTION(lanternforge_test_check) {
  ZEND_PARSE_PARAMETERS_NONE();
  if (lf::cache_header == nullptr) {
    RETURN_NULL();
  }
  const char* problem = lf::directory_check();
  if (problem == nullptr) {
    RETURN_NULL();
  }
  RETURN_STRING(problem);
}

PHP_FUNCTION(lanternforge_test_holders) {
  ZEND_PARSE_PARAMETERS_NONE();
  if (lf::cache_header == nullptr || lf::cache_header->holders == nullptr) {
    RETURN_NULL();
  }
  array_init(return_value);
  lf::DirectoryLock lock(0);
  if (!lock.held()) {
    return;
  }
  lf::HolderTable* table = lf::cache_header->holders;
  lf::HolderSlot* slots = lf::holder_slots(table);
  for (uint32_t i = 0; i < table->slot_count; ++i) {
    if (slots[i].pid == 0) {
      continue;
    }
    std::map<const lf::CacheEntry*, int> counts;
    const uint32_t n = std::atomic_ref<uint32_t>(slots[i].hold_count).load();
    for (uint32_t j = 0; j < n; ++j) {
      counts[slots[i].holds[j]]++;
    }
    for (const auto& [entry, count] : counts) {
      zval row;
      array_init(&row);
      add_assoc_string(&row, "file", entry->key);
      add_assoc_long(&row, "pid", slots[i].pid);
      add_assoc_long(&row, "count", count);
      add_next_index_zval(return_value, &row);
    }
  }
}

std::vector<std::string> disk_clears;

void count_disk_clear(const char* cache_dir) { disk_clears.emplace_back(cache_dir); }

PHP_FUNCTION(lanternforge_test_record_disk_clears) {
  ZEND_PARSE_PARAMETERS_NONE();
  disk_clears.clear();
  lf::disk_cache_clearer = count_disk_clear;
}

PHP_FUNCTION(lanternforge_test_disk_clears) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  for (const std::string& dir : disk_clears) {
    add_next_index_stringl(return_value, dir.data(), dir.size());
  }
}

PHP_FUNCTION(lanternforge_test_cached_keys) {
  ZEND_PARSE_PARAMETERS_NONE();
  lf::CacheHeader* header = lf::cache_header;
  if (header == nullptr) {
    RETURN_NULL();
  }
  std::vector<std::string> keys;
  {
    lf::DirectoryLock lock(0);
    if (lock.held()) {
      for (const lf::CacheEntry* bucket : header->buckets) {
        for (const lf::CacheEntry* e = bucket; e != nullptr; e = e->next) {
          keys.emplace_back(e->key);
        }
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  array_init(return_value);
  for (const std::string& key : keys) {
    add_next_index_stringl(return_value, key.data(), key.size());
  }
}

// The class records built in the segment so far; with an argument, first
// sets this process's limit of map-pointer slots the segment gives out.
PHP_FUNCTION(lanternforge_test_class_records) {
  zend_long limit = -1;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(limit)
  ZEND_PARSE_PARAMETERS_END();
  if (limit >= 0) {
    lf::set_shared_slot_limit(static_cast<uint64_t>(limit));
  }
  array_init(return_value);
  add_next_index_long(return_value, static_cast<zend_long>(lf::shared_class_records()));
  add_next_index_long(return_value, static_cast<zend_long>(lf::shared_class_uses()));
  add_next_index_long(return_value, static_cast<zend_long>(lf::shared_slots_next()));
}

struct StorePause {
  lf::StoreWindow window;
  std::string reached;
  std::string gate;
};
StorePause store_pause;

void pause_store_at(lf::StoreWindow window) {
  if (window != store_pause.window) {
    return;
  }
  lf::store_window_hook = nullptr;  // once
  if (FILE* f = fopen(store_pause.reached.c_str(), "w")) {
    fclose(f);
  }
  for (int waited_ms = 0;
       waited_ms < 30000 && access(store_pause.gate.c_str(), F_OK) != 0; ++waited_ms) {
    usleep(1000);
  }
}

PHP_FUNCTION(lanternforge_test_pause_store) {
  zend_string* window;
  zend_string* reached;
  zend_string* gate;
  ZEND_PARSE_PARAMETERS_START(3, 3)
  Z_PARAM_STR(window)
  Z_PARAM_STR(reached)
  Z_PARAM_STR(gate)
  ZEND_PARSE_PARAMETERS_END();
  if (zend_string_equals_literal(window, "before_store")) {
    store_pause.window = lf::StoreWindow::before_store;
  } else if (zend_string_equals_literal(window, "before_insert")) {
    store_pause.window = lf::StoreWindow::before_insert;
  } else {
    zend_argument_value_error(1, "must be \"before_store\" or \"before_insert\"");
    RETURN_THROWS();
  }
  store_pause.reached = ZSTR_VAL(reached);
  store_pause.gate = ZSTR_VAL(gate);
  lf::store_window_hook = pause_store_at;
}

PHP_FUNCTION(lanternforge_test_ops) {
  zend_string* name = nullptr;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  const zend_function* function = nullptr;
  if (name == nullptr || ZSTR_LEN(name) == 0) {
    function = execute_data->prev_execute_data != nullptr
                   ? execute_data->prev_execute_data->func
                   : nullptr;
  } else {
    function =
        static_cast<const zend_function*>(zend_hash_find_ptr(EG(function_table), name));
  }
  if (function == nullptr || function->type != ZEND_USER_FUNCTION) {
    RETURN_NULL();
  }
  // Probing writes the op (and puts it back): it probes a private copy of
  // the ops and literals, which may lie in the segment, where other
  // processes run them, with each constant operand's offset (relative to
  // its op) computed for the copy.
  const zend_op_array& o = function->op_array;
  const size_t literals_at = ZEND_MM_ALIGNED_SIZE_EX(sizeof(zend_op) * o.last, 16);
  std::vector<char> area(literals_at +
                         sizeof(zval) * static_cast<size_t>(o.last_literal));
  std::memcpy(area.data(), o.opcodes, sizeof(zend_op) * o.last);
  if (o.last_literal > 0) {
    std::memcpy(area.data() + literals_at, o.literals,
                sizeof(zval) * static_cast<size_t>(o.last_literal));
  }
  auto* ops = reinterpret_cast<zend_op*>(area.data());
  array_init(return_value);
  for (uint32_t i = 0; i < o.last; ++i) {
    zend_op* op = &ops[i];
    if (op->op1_type == IS_CONST) {
      op->op1.constant = static_cast<uint32_t>(
          reinterpret_cast<char*>(RT_CONSTANT(&o.opcodes[i], o.opcodes[i].op1)) -
          reinterpret_cast<char*>(o.literals) + literals_at - sizeof(zend_op) * i);
    }
    if (op->op2_type == IS_CONST) {
      op->op2.constant = static_cast<uint32_t>(
          reinterpret_cast<char*>(RT_CONSTANT(&o.opcodes[i], o.opcodes[i].op2)) -
          reinterpret_cast<char*>(o.literals) + literals_at - sizeof(zend_op) * i);
    }
    std::string text = zend_get_opcode_name(op->opcode);
    const uint8_t choice = lf::handler_choice_of(op);
    if (choice != 0) {
      text += "/" + std::to_string(choice);
    }
    add_next_index_stringl(return_value, text.data(), text.size());
  }
}

// Whose each string is, under its content: "engine" for the engine's
// permanent interned string of its content, "shared" for one of the
// segment's shared strings, else "own".
void add_engine_string_flags(zval* report, const char* section,
                             zend_string* const* strings, uint32_t count) {
  zval flags;
  array_init(&flags);
  for (uint32_t i = 0; i < count; ++i) {
    const char* whose = zend_interned_string_find_permanent(strings[i]) == strings[i]
                            ? "engine"
                        : lf::is_shared_string(strings[i]) ? "shared"
                                                           : "own";
    add_assoc_string_ex(&flags, ZSTR_VAL(strings[i]), ZSTR_LEN(strings[i]), whose);
  }
  add_assoc_zval(report, section, &flags);
}

// The string keys of `value` when it is an array, nested arrays' included.
void add_array_keys(const zval* value, std::vector<zend_string*>* keys) {
  if (Z_TYPE_P(value) != IS_ARRAY) {
    return;
  }
  zend_string* key;
  zval* element;
  ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARR_P(value), key, element) {
    if (key != nullptr) {
      keys->push_back(key);
    }
    add_array_keys(element, keys);
  }
  ZEND_HASH_FOREACH_END();
}

PHP_FUNCTION(lanternforge_test_engine_literals) {
  zend_string* name;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  // "class::method" names a method (both lower case).
  const char* separator = static_cast<const char*>(
      zend_memnstr(ZSTR_VAL(name), "::", 2, ZSTR_VAL(name) + ZSTR_LEN(name)));
  const zend_class_entry* ce = nullptr;
  const HashTable* functions = EG(function_table);
  std::string function_name = ZSTR_VAL(name);
  if (separator != nullptr) {
    ce = static_cast<const zend_class_entry*>(
        zend_hash_str_find_ptr(EG(class_table), ZSTR_VAL(name),
                               static_cast<size_t>(separator - ZSTR_VAL(name))));
    if (ce == nullptr) {
      RETURN_NULL();
    }
    functions = &ce->function_table;
    function_name = separator + 2;
  }
  const auto* function = static_cast<const zend_function*>(
      zend_hash_str_find_ptr(functions, function_name.data(), function_name.size()));
  if (function == nullptr || function->type != ZEND_USER_FUNCTION) {
    RETURN_NULL();
  }
  array_init(return_value);
  const zend_op_array& o = function->op_array;
  std::vector<zend_string*> strings;
  for (int i = 0; i < o.last_literal; ++i) {
    if (Z_TYPE(o.literals[i]) == IS_STRING) {
      strings.push_back(Z_STR(o.literals[i]));
    }
  }
  add_engine_string_flags(return_value, "literals", strings.data(),
                          static_cast<uint32_t>(strings.size()));
  add_engine_string_flags(return_value, "vars", o.vars,
                          static_cast<uint32_t>(o.last_var));
  strings.clear();
  for (int i = 0; i < o.last_literal; ++i) {
    add_array_keys(&o.literals[i], &strings);
  }
  add_engine_string_flags(return_value, "keys", strings.data(),
                          static_cast<uint32_t>(strings.size()));
  if (ce != nullptr) {
    // The keys of the class's member tables.
    strings.clear();
    for (HashTable* table : {const_cast<HashTable*>(&ce->function_table),
                             const_cast<HashTable*>(&ce->properties_info),
                             const_cast<HashTable*>(&ce->constants_table)}) {
      zend_string* key;
      ZEND_HASH_MAP_FOREACH_STR_KEY(table, key) { strings.push_back(key); }
      ZEND_HASH_FOREACH_END();
    }
    add_engine_string_flags(return_value, "members", strings.data(),
                            static_cast<uint32_t>(strings.size()));
    strings.clear();
    void* constant;
    ZEND_HASH_MAP_FOREACH_PTR(const_cast<HashTable*>(&ce->constants_table), constant) {
      add_array_keys(&static_cast<zend_class_constant*>(constant)->value, &strings);
    }
    ZEND_HASH_FOREACH_END();
    for (int i = 0; i < ce->default_properties_count; ++i) {
      add_array_keys(&ce->default_properties_table[i], &strings);
    }
    add_engine_string_flags(return_value, "member keys", strings.data(),
                            static_cast<uint32_t>(strings.size()));
  }
}

PHP_FUNCTION(lanternforge_test_request_strings) {
  zend_string* name;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  array_init(return_value);
  add_assoc_long(return_value, "table", zend_hash_num_elements(&CG(interned_strings)));
  zval keys;
  array_init(&keys);
  const zval* get = zend_hash_str_find(&EG(symbol_table), "_GET", sizeof("_GET") - 1);
  if (get != nullptr && Z_TYPE_P(get) == IS_ARRAY) {
    zend_string* key;
    ZEND_HASH_FOREACH_STR_KEY(Z_ARR_P(get), key) {
      if (key != nullptr) {
        add_assoc_bool_ex(&keys, ZSTR_VAL(key), ZSTR_LEN(key), ZSTR_IS_INTERNED(key));
      }
    }
    ZEND_HASH_FOREACH_END();
  }
  add_assoc_zval(return_value, "get keys", &keys);
  const auto* function =
      static_cast<const zend_function*>(zend_hash_find_ptr(EG(function_table), name));
  if (function == nullptr || function->type != ZEND_USER_FUNCTION) {
    add_assoc_null(return_value, "literals interned");
    return;
  }
  bool interned = true;
  for (int i = 0; i < function->op_array.last_literal; ++i) {
    const zval* literal = &function->op_array.literals[i];
    interned = interned &&
               (Z_TYPE_P(literal) != IS_STRING || ZSTR_IS_INTERNED(Z_STR_P(literal)));
  }
  add_assoc_bool(return_value, "literals interned", interned);
}

// Dumps an op array and the closures and conditional functions it declares.
void dump_with_dynamic(const zend_op_array* op_array) {
  zend_dump_op_array(op_array, 0, nullptr, nullptr);
  for (uint32_t i = 0; i < op_array->num_dynamic_func_defs; ++i) {
    dump_with_dynamic(op_array->dynamic_func_defs[i]);
  }
}

PHP_FUNCTION(lanternforge_test_dump_ops) {
  zend_string* file;
  bool optimize;
  bool engine = false;
  ZEND_PARSE_PARAMETERS_START(2, 3)
  Z_PARAM_STR(file)
  Z_PARAM_BOOL(optimize)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(engine)
  ZEND_PARSE_PARAMETERS_END();
  zend_file_handle handle;
  zend_stream_init_filename_ex(&handle, file);
  const uint32_t saved_options = CG(compiler_options);
  CG(compiler_options) |= ZEND_COMPILE_HANDLE_OP_ARRAY;
  if (engine) {
    CG(compiler_options) |=
        ZEND_COMPILE_IGNORE_INTERNAL_CLASSES | ZEND_COMPILE_DELAYED_BINDING |
        ZEND_COMPILE_IGNORE_OTHER_FILES | ZEND_COMPILE_NO_CONSTANT_SUBSTITUTION;
  }
  LF_G(optimize_now) = optimize ? 1 : 0;
  zend_op_array* op_array = compile_file(&handle, ZEND_INCLUDE);
  bool bailed = false;
  if (op_array != nullptr && engine) {
    // The compile declared into the request's tables; the passes look at
    // their user entries, which in this process are the file's alone.
    bailed = lf::optimize_compiled_script(
        op_array, CG(function_table), CG(class_table),
        lf::engine_pass_mask(lf::process_settings.optimization_level));
  }
  LF_G(optimize_now) = 0;
  CG(compiler_options) = saved_options;
  zend_destroy_file_handle(&handle);
  if (op_array == nullptr || bailed) {
    RETURN_FALSE;
  }
  dump_with_dynamic(op_array);
  void* pointer;
  ZEND_HASH_MAP_FOREACH_PTR(CG(function_table), pointer) {
    auto* function = static_cast<zend_function*>(pointer);
    if (function->type == ZEND_USER_FUNCTION &&
        zend_string_equals(function->op_array.filename, op_array->filename)) {
      dump_with_dynamic(&function->op_array);
    }
  }
  ZEND_HASH_FOREACH_END();
  ZEND_HASH_MAP_FOREACH_PTR(CG(class_table), pointer) {
    auto* ce = static_cast<zend_class_entry*>(pointer);
    if (ce->type != ZEND_USER_CLASS ||
        !zend_string_equals(ce->info.user.filename, op_array->filename)) {
      continue;
    }
    void* method;
    ZEND_HASH_MAP_FOREACH_PTR(&ce->function_table, method) {
      auto* function = static_cast<zend_function*>(method);
      if (function->type == ZEND_USER_FUNCTION && function->common.scope == ce) {
        dump_with_dynamic(&function->op_array);
      }
    }
    ZEND_HASH_FOREACH_END();
  }
  ZEND_HASH_FOREACH_END();
  destroy_op_array(op_array);
  efree(op_array);
  RETURN_TRUE;
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_one, 0, 0, 1)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_crash, 0, 0, 1)
ZEND_ARG_INFO(0, signal)
ZEND_ARG_INFO(0, around)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_ops, 0, 0, 0)
ZEND_ARG_INFO(0, function)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_pause_store, 0, 0, 3)
ZEND_ARG_INFO(0, window)
ZEND_ARG_INFO(0, reached)
ZEND_ARG_INFO(0, gate)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_dump_ops, 0, 0, 2)
ZEND_ARG_INFO(0, file)
ZEND_ARG_INFO(0, optimize)
ZEND_ARG_INFO(0, engine)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_callable, 0, 0, 1)
ZEND_ARG_INFO(0, callback)
ZEND_END_ARG_INFO()

}  // namespace

// clang-format off
extern const zend_function_entry lanternforge_test_functions[] = {
    LANTERNFORGE_CONTROL_FUNCTION_ENTRIES
    PHP_FE(lanternforge_test_segment, arginfo_none)
    PHP_FE(lanternforge_test_store, arginfo_one)
    PHP_FE(lanternforge_test_load, arginfo_one)
    PHP_FE(lanternforge_test_crash, arginfo_crash)
    PHP_FE(lanternforge_test_crash_at_end, arginfo_one)
    PHP_FE(lanternforge_test_with_locks_held, arginfo_callable)
    PHP_FE(lanternforge_test_saved_handlers, arginfo_none)
    PHP_FE(lanternforge_test_install_crash_handler_again, arginfo_none)
    PHP_FE(lanternforge_test_check, arginfo_none)
    PHP_FE(lanternforge_test_holders, arginfo_none)
    PHP_FE(lanternforge_test_siginfo_handler_below, arginfo_none)
    PHP_FE(lanternforge_test_class_name_slots, arginfo_none)
    PHP_FE(lanternforge_test_record_disk_clears, arginfo_none)
    PHP_FE(lanternforge_test_disk_clears, arginfo_none)
    PHP_FE(lanternforge_test_cached_keys, arginfo_none)
    PHP_FE(lanternforge_test_class_records, arginfo_none)
    PHP_FE(lanternforge_test_pause_store, arginfo_pause_store)
    PHP_FE(lanternforge_test_ops, arginfo_ops)
    PHP_FE(lanternforge_test_dump_ops, arginfo_dump_ops)
    PHP_FE(lanternforge_test_engine_literals, arginfo_one)
    PHP_FE(lanternforge_test_request_strings, arginfo_one)
    PHP_FE_END};
// clang-format on
