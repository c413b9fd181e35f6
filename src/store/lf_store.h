// The store: measures a compiled script and copies it, with everything it
// points to, into one self-contained block that begins with its CacheEntry.
// Engine-facing.
//
// Every pointer in a block addresses the same block, except the ops'
// handlers (code addresses of this server's engine). Strings in a block are
// marked interned and arrays immutable, so the engine never changes or frees
// them; a restored script uses them in place. docs/block-format.md gives the
// layout.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstddef>
#include <vector>

#include "cache/cache_entry.h"

namespace lf {

// The auto-globals the engine initialises only when a compile names them;
// a block records which of them its script names.
constexpr const char* auto_global_names[] = {"_GET", "_POST",    "_COOKIE", "_SERVER",
                                             "_ENV", "_REQUEST", "_FILES"};
constexpr int auto_global_count = 7;

// A declaration of the script: a function or a class under the key the
// compiler entered it with (a lower-case name, or a run-time key that begins
// with a zero byte; an anonymous class's name holds one).
struct DeclEntry {
  void* stored;       // the stored zend_op_array or zend_class_entry, in the block
  DeclEntry* next;    // the next declaration of the same list, or null
  zend_string* name;  // its key in the function or class table, in the block

  const zend_op_array* function() const { return static_cast<const zend_op_array*>(stored); }
  const zend_class_entry* class_entry() const {
    return static_cast<const zend_class_entry*>(stored);
  }
};

// A message the script's compile emitted (a deprecation, a compile
// warning), which every hit emits again where the compile did.
struct StoredWarning {
  StoredWarning* next;    // the next message, in the order emitted, or null
  zend_string* filename;  // block strings
  zend_string* message;
  int32_t type;           // an E_* level
  uint32_t lineno;
};

// The compile's messages for the block: EG(errors) as the engine recorded them.
struct CompileWarnings {
  zend_error_info* const* errors = nullptr;
  uint32_t count = 0;
};

// The size of the block for the script, or 0 when it cannot be stored (it
// holds a value or a class the block cannot carry). `functions` and `classes`
// are the tables holding the script's new functions and classes; user
// entries only are taken, in table order.
size_t calc_script_size(const char* key, const zend_op_array* main_op_array,
                        const HashTable* functions, const HashTable* classes,
                        const CompileWarnings& warnings);

// Fills the zero-filled block of `block_size` bytes (calc_script_size())
// that begins with `entry`: the key, the class and function declarations,
// the classes, the functions, the main op array and the compile's messages.
// Returns the bytes used; 0 when they would not fit, in which case nothing
// was written past the block's end and the block is not to be used. `class_names`, when given, receives the block's
// class names, flagged but without their class-entry cache slots
// (class_name_slots.h).
size_t copy_script(CacheEntry* entry, size_t block_size, const char* key, size_t key_length,
                   const zend_op_array* main_op_array, const HashTable* functions,
                   const HashTable* classes, const CompileWarnings& warnings,
                   std::vector<zend_string*>* class_names = nullptr);

// Whether a class-table key is a run-time key (or an anonymous class's
// name): such a key is declared by the script's own ops, not by its name.
bool is_runtime_class_key(const zend_string* key);

}  // namespace lf
