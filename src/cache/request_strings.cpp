#include "cache/request_strings.h"

extern "C" {
#include "php.h"
}

#include "base/globals.h"

namespace lf {
namespace {

// The request handlers in force before ours: the engine's.
zend_new_interned_string_func_t engine_new_interned = nullptr;
zend_string_init_interned_func_t engine_init_interned = nullptr;
zend_string_init_existing_interned_func_t engine_init_existing = nullptr;

// Whether the strings made now belong to compiled code: the compiler (its
// scanner included) and the optimizer rely on one interned string per
// content, and the cache stores what they made.
bool compiling() {
  return CG(in_compilation) || LF_G(engine_compiling) != 0 || LF_G(optimize_now);
}

zend_string* ZEND_FASTCALL new_interned(zend_string* str) {
  if (ZSTR_IS_INTERNED(str) || compiling()) {
    return engine_new_interned(str);
  }
  zend_string* twin = zend_interned_string_find_permanent(str);  // hashes str
  if (twin == nullptr) {
    // An uninitialised table finds nothing.
    zval* found = zend_hash_find_known_hash(&CG(interned_strings), str);
    twin = found != nullptr ? Z_STR_P(found) : nullptr;
  }
  if (twin == nullptr) {
    return str;
  }
  zend_string_release(str);
  return twin;
}

zend_string* ZEND_FASTCALL init_interned(const char* str, size_t size, bool permanent) {
  if (compiling()) {
    return engine_init_interned(str, size, permanent);
  }
  // The engine's interned string of this content if there is one, else a
  // new counted string.
  return engine_init_existing(str, size, permanent);
}

}  // namespace

void start_request_strings_small() {
  HashTable* table = &CG(interned_strings);
  // Until its first insert the table holds no memory; its size is only the
  // number of slots that insert will allocate.
  if (!HT_IS_INITIALIZED(table) && table->nNumUsed == 0) {
    table->nTableSize = HT_MIN_SIZE;
  }
}

void install_request_string_handlers() {
  if (engine_new_interned != nullptr) {
    return;
  }
  // The engine keeps its request handlers to itself; switching to them for a
  // moment (nothing is interned meanwhile: start-up is single-threaded) and
  // back shows them.
  zend_interned_strings_switch_storage(1);
  engine_new_interned = zend_new_interned_string;
  engine_init_interned = zend_string_init_interned;
  engine_init_existing = zend_string_init_existing_interned;
  zend_interned_strings_switch_storage(0);
  zend_interned_strings_set_request_storage_handlers(new_interned, init_interned,
                                                     engine_init_existing);
}

void remove_request_string_handlers() {
  if (engine_new_interned == nullptr) {
    return;
  }
  zend_interned_strings_set_request_storage_handlers(
      engine_new_interned, engine_init_interned, engine_init_existing);
  engine_new_interned = nullptr;
  engine_init_interned = nullptr;
  engine_init_existing = nullptr;
}

}  // namespace lf
