#include "optimizer/engine_passes.h"

#include <cstring>

#include "base/process_settings.h"

extern "C" {
#include "Zend/Optimizer/zend_optimizer.h"
#include "zend_vm.h"
}

namespace lf {

uint32_t engine_pass_mask(uint32_t level) {
  // Collecting constants substitutes the values of constants the script
  // defines with define() at its top level, although a request may have
  // defined them already with other values; ignoring overloading assumes no
  // object overloads an operator, which internal classes do. Both make code
  // that is right only for some requests.
  constexpr uint32_t request_dependent =
      ZEND_OPTIMIZER_PASS_15 | ZEND_OPTIMIZER_IGNORE_OVERLOADING;
  return level & ~request_dependent & ZEND_OPTIMIZER_ALL_PASSES;
}

bool engine_renumbers_temporaries() {
  return (engine_pass_mask(process_settings.optimization_level) & ZEND_OPTIMIZER_PASS_9) != 0;
}

std::string engine_optimizer_facts(uint32_t mask) {
  if (mask == 0) {
    return {};
  }
  return std::to_string(mask) + "|" ZEND_VERSION "|" DEFAULT_OPTIMIZATION_LEVEL;
}

namespace {

// A table of the pointers of `source` whose entries are user entries.
template <typename Entry>
void copy_user_entries(HashTable* target, HashTable* source,
                       bool (*is_user)(const Entry*)) {
  zend_hash_init(target, 8, nullptr, nullptr, 0);
  zend_string* key;
  void* pointer;
  ZEND_HASH_MAP_FOREACH_STR_KEY_PTR(source, key, pointer) {
    if (key != nullptr && is_user(static_cast<const Entry*>(pointer))) {
      zend_hash_add_new_ptr(target, key, pointer);
    }
  }
  ZEND_HASH_FOREACH_END();
}

bool is_user_function(const zend_function* f) { return f->type == ZEND_USER_FUNCTION; }
bool is_user_class(const zend_class_entry* ce) { return ce->type == ZEND_USER_CLASS; }

// Whether an op of `o` (or of a function it defines) uses a literal array as
// a string. The passes turn literal operands of concatenations and echoes
// into strings while they optimise, and for an array that conversion says
// "Array to string conversion" then, once, instead of at every run (where an
// error handler may throw).
bool uses_array_as_string(const zend_op_array* o) {
  for (uint32_t i = 0; i < o->last; ++i) {
    const zend_op* op = &o->opcodes[i];
    const bool string_use =
        op->opcode == ZEND_CONCAT || op->opcode == ZEND_FAST_CONCAT ||
        op->opcode == ZEND_ECHO ||
        (op->opcode == ZEND_ASSIGN_OP && op->extended_value == ZEND_CONCAT);
    if (string_use &&
        ((op->op1_type == IS_CONST && Z_TYPE_P(RT_CONSTANT(op, op->op1)) == IS_ARRAY) ||
         (op->op2_type == IS_CONST && Z_TYPE_P(RT_CONSTANT(op, op->op2)) == IS_ARRAY))) {
      return true;
    }
  }
  for (uint32_t i = 0; i < o->num_dynamic_func_defs; ++i) {
    if (uses_array_as_string(o->dynamic_func_defs[i])) {
      return true;
    }
  }
  return false;
}

bool script_uses_array_as_string(zend_script* script) {
  if (uses_array_as_string(&script->main_op_array)) {
    return true;
  }
  void* pointer;
  ZEND_HASH_MAP_FOREACH_PTR(&script->function_table, pointer) {
    if (uses_array_as_string(&static_cast<const zend_function*>(pointer)->op_array)) {
      return true;
    }
  }
  ZEND_HASH_FOREACH_END();
  ZEND_HASH_MAP_FOREACH_PTR(&script->class_table, pointer) {
    void* method;
    ZEND_HASH_MAP_FOREACH_PTR(&static_cast<zend_class_entry*>(pointer)->function_table,
                              method) {
      const auto* function = static_cast<const zend_function*>(method);
      if (function->type == ZEND_USER_FUNCTION &&
          uses_array_as_string(&function->op_array)) {
        return true;
      }
    }
    ZEND_HASH_FOREACH_END();
  }
  ZEND_HASH_FOREACH_END();
  return false;
}

// A main op array that only returns, compiled as pass_two leaves one (its
// literal behind its op, the operand an offset to it), defining the
// functions `main` defines.
//
// It stands in for a main op array with classes bound early at run time:
// the passes drop code that cannot run, and a class declared where the
// script returned before it is still bound early, by its declaration op,
// when its parent exists (see bind_delayed_classes). That main op array is
// kept as compiled; the functions it defines are optimised.
void init_stand_in(zend_op_array* stand_in, const zend_op_array* main) {
  zend_string* const compiled_filename = CG(compiled_filename);
  CG(compiled_filename) = main->filename;
  init_op_array(stand_in, ZEND_USER_FUNCTION, 1);
  CG(compiled_filename) = compiled_filename;
  efree(stand_in->opcodes);
  const size_t literals_at = ZEND_MM_ALIGNED_SIZE_EX(sizeof(zend_op), 16);
  char* area = static_cast<char*>(emalloc(literals_at + sizeof(zval)));
  auto* op = reinterpret_cast<zend_op*>(area);
  std::memset(op, 0, sizeof *op);
  stand_in->opcodes = op;
  stand_in->literals = reinterpret_cast<zval*>(area + literals_at);
  ZVAL_NULL(&stand_in->literals[0]);
  stand_in->last = 1;
  stand_in->last_literal = 1;
  op->opcode = ZEND_RETURN;
  op->op1_type = IS_CONST;
  op->op1.constant = static_cast<uint32_t>(literals_at);
  op->op2_type = IS_UNUSED;
  op->result_type = IS_UNUSED;
  op->lineno = main->line_end;
  zend_vm_set_opcode_handler(op);
  stand_in->fn_flags |= ZEND_ACC_DONE_PASS_TWO;
  stand_in->line_start = main->line_start;
  stand_in->line_end = main->line_end;
  stand_in->dynamic_func_defs = main->dynamic_func_defs;
  stand_in->num_dynamic_func_defs = main->num_dynamic_func_defs;
}

}  // namespace

bool optimize_compiled_script(zend_op_array* main_op_array, HashTable* functions,
                              HashTable* classes, uint32_t mask) {
  if (mask == 0) {
    return false;
  }
  zend_script script;
  script.filename = main_op_array->filename;
  script.main_op_array = *main_op_array;
  copy_user_entries<zend_function>(&script.function_table, functions, is_user_function);
  copy_user_entries<zend_class_entry>(&script.class_table, classes, is_user_class);
  if (script_uses_array_as_string(&script)) {
    // Left as compiled: it warns where it runs.
    zend_hash_destroy(&script.function_table);
    zend_hash_destroy(&script.class_table);
    return false;
  }
  const bool binds_early = (main_op_array->fn_flags & ZEND_ACC_EARLY_BINDING) != 0;
  if (binds_early) {
    init_stand_in(&script.main_op_array, main_op_array);
  }
  // What the passes look up besides the script's own tables: functions in
  // the executor's table (calls, call graph and stack sizes, the checks for
  // functions that read the caller's variables) and classes in the
  // compiler's. The executor's table is the request's, with user functions
  // of other files; the compile's table holds the internal functions and
  // this script's. Classes are this script's only: an internal class's
  // constants and methods are facts of the extensions this process loaded,
  // and a cache file may be loaded by a server with others.
  //
  // The passes fold extension_loaded(), function_exists() and ini_get() of
  // a literal name. What a setting holds is the server's (a pool's, even),
  // so ini_get() is never folded: the passes see no settings, and with
  // modules loadable at run time, nothing is concluded from a setting or
  // module that is not there. A loaded module and its internal functions
  // are folded to true, as the compiler itself binds calls to internal
  // functions and substitutes their modules' constants.
  HashTable* const executor_functions = EG(function_table);
  HashTable* const compiler_functions = CG(function_table);
  HashTable* const compiler_classes = CG(class_table);
  HashTable* const settings = EG(ini_directives);
  const bool enable_dl = PG(enable_dl);
  HashTable no_settings;
  zend_hash_init(&no_settings, 0, nullptr, nullptr, 0);
  EG(function_table) = functions;
  CG(function_table) = functions;
  CG(class_table) = &script.class_table;
  EG(ini_directives) = &no_settings;
  PG(enable_dl) = true;
  bool bailed = false;
  zend_try { zend_optimize_script(&script, static_cast<zend_long>(mask), 0); }
  zend_catch { bailed = true; }
  zend_end_try();
  EG(function_table) = executor_functions;
  CG(function_table) = compiler_functions;
  CG(class_table) = compiler_classes;
  EG(ini_directives) = settings;
  PG(enable_dl) = enable_dl;
  zend_hash_destroy(&no_settings);
  if (binds_early) {
    // The functions' records stay where they were; the stand-in goes.
    script.main_op_array.dynamic_func_defs = nullptr;
    script.main_op_array.num_dynamic_func_defs = 0;
    destroy_op_array(&script.main_op_array);
  } else {
    *main_op_array = script.main_op_array;
  }
  zend_hash_destroy(&script.function_table);
  zend_hash_destroy(&script.class_table);
  return bailed;
}

}  // namespace lf
