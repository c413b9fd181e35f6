// Identification of the file handle the engine hands to the compile hook.
// Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

#include "base/globals.h"
#include "cache/cache_header.h"
#include "cache/script_key.h"
#include "platform/stat32.h"

namespace lf {

// The key (key_buffer_size bytes) and stat data of the script behind
// `handle`; 0, or -1 when it cannot be identified. Checks modification times
// when the thread's or the shared switch is on; searches the engine's
// include_path (':'-separated) and resolves names through the engine. When
// the key is the engine's resolution of the handle's name, *resolved gets
// that string (a reference the caller releases; its hash is computed), so
// that the key need not be hashed or copied again; otherwise null.
int identify_script(zend_file_handle* handle, char* key, Stat32* stat,
                    zend_string** resolved);

// Whether modification times are checked: the thread's switch or the
// shared one is on.
inline bool checking_mtime() {
  return LF_G(check_mtime) ||
         (cache_header != nullptr && switch_on(cache_header->check_mtime_on));
}

// Whether `path`, a path the engine has resolved, is a key as it stands (so
// the caller need not copy it), with its stat data as identify_script takes
// it for an opened path; every field of `stat` is set when true (all 0
// when no stat was taken). Inline: every include_once of a cached script
// asks, and the caller's record is then filled once.
[[gnu::always_inline]] inline bool identify_resolved_path(const zend_string* path,
                                                          Stat32* stat) {
  const bool check_mtime = checking_mtime();
  if (!check_mtime) {
    *stat = Stat32{};
  }
  return identify_opened_path(ZSTR_VAL(path), ZSTR_LEN(path), check_mtime, platform::stat32,
                              stat);
}

}  // namespace lf
