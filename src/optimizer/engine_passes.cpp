#include "optimizer/engine_passes.h"

extern "C" {
#include "Zend/Optimizer/zend_optimizer.h"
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

std::string engine_optimizer_facts(uint32_t mask) {
  if (mask == 0) {
    return {};
  }
  std::string facts =
      std::to_string(mask) + "|" ZEND_VERSION "|" DEFAULT_OPTIMIZATION_LEVEL;
  void* pointer;
  ZEND_HASH_MAP_FOREACH_PTR(&module_registry, pointer) {
    facts += "|";
    facts += static_cast<const zend_module_entry*>(pointer)->name;
  }
  ZEND_HASH_FOREACH_END();
  ZEND_HASH_MAP_FOREACH_PTR(EG(ini_directives), pointer) {
    const auto* entry = static_cast<const zend_ini_entry*>(pointer);
    if (entry->modifiable == ZEND_INI_SYSTEM) {
      facts += "|";
      facts.append(ZSTR_VAL(entry->name), ZSTR_LEN(entry->name));
      facts += "=";
      if (entry->value != nullptr) {
        facts.append(ZSTR_VAL(entry->value), ZSTR_LEN(entry->value));
      }
    }
  }
  ZEND_HASH_FOREACH_END();
  return facts;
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
  // What the passes look up besides the script's own tables: functions in
  // the executor's table (calls, call graph and stack sizes, the checks for
  // functions that read the caller's variables) and classes in the
  // compiler's. The executor's table is the request's, with user functions
  // of other files; the compile's table holds the internal functions and
  // this script's. Classes are this script's only: an internal class's
  // constants and methods are facts of the extensions this process loaded,
  // and a cache file may be loaded by a server with others.
  HashTable* const executor_functions = EG(function_table);
  HashTable* const compiler_functions = CG(function_table);
  HashTable* const compiler_classes = CG(class_table);
  EG(function_table) = functions;
  CG(function_table) = functions;
  CG(class_table) = &script.class_table;
  bool bailed = false;
  zend_try { zend_optimize_script(&script, static_cast<zend_long>(mask), 0); }
  zend_catch { bailed = true; }
  zend_end_try();
  EG(function_table) = executor_functions;
  CG(function_table) = compiler_functions;
  CG(class_table) = compiler_classes;
  *main_op_array = script.main_op_array;
  zend_hash_destroy(&script.function_table);
  zend_hash_destroy(&script.class_table);
  return bailed;
}

}  // namespace lf
