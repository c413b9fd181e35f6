// The engine's two hooks: every script the engine is asked to compile passes
// through lanternforge_compile_file once module start-up has installed it. A
// cached script is rebuilt from the cache without compiling
// (restore_script.h); any other is compiled for the cache
// (compile_for_cache.h), which stores it (store_script.h) and enters its
// declarations into the request's tables. lanternforge_stream_open spares the
// engine opening a file the cache serves. Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

namespace lf {

// The engine's compiler and stream opener as found at module start-up.
extern zend_op_array* (*engine_compile_file)(zend_file_handle* handle, int type);
extern zend_result (*engine_stream_open)(zend_file_handle* handle);

}  // namespace lf

extern "C" ZEND_DLEXPORT zend_result lanternforge_stream_open(zend_file_handle* handle);
extern "C" ZEND_DLEXPORT zend_op_array* lanternforge_compile_file(zend_file_handle* handle,
                                                                   int type);
