#include "cache/request_strings.h"

extern "C" {
#include "php.h"
}

namespace lf {

void start_request_strings_small() {
  HashTable* table = &CG(interned_strings);
  // Until its first insert the table holds no memory; its size is only the
  // number of slots that insert will allocate.
  if (!HT_IS_INITIALIZED(table) && table->nNumUsed == 0) {
    table->nTableSize = HT_MIN_SIZE;
  }
}

}  // namespace lf
