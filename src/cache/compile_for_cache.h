// Compiling a script for the cache: the engine's compiler runs into tables
// of its own, with options that bake nothing of the request into the code;
// the result is stored (store_script.h), and its functions and classes are
// then entered into the request's tables as a compile would have entered
// them (a stored script's classes from their shared form). Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include <cstdint>

#include "platform/stat32.h"

namespace lf {

// The engine's compiler, for a file the cache does not serve. While it runs,
// every file it opens is opened by the engine (see lanternforge_stream_open).
zend_op_array* compile_with_engine(zend_file_handle* handle, int type);

// Compiles the identified script `handle` (whose stat is `stat`; a mode of 0:
// not taken), stores it with `reloads`, and enters its declarations. The
// result is the engine's compile's; a script whose classes clash with the
// request's is compiled by the engine alone.
zend_op_array* compile_and_store(zend_file_handle* handle, int type, int32_t reloads,
                                 Stat32 stat);

// Frees the process's templates of the compile's tables (module shutdown).
void release_compile_tables();

}  // namespace lf
