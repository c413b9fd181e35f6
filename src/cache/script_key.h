// Script identification: the cache key of a script (the script file's full
// canonical path) and, where needed, its stat data, from what the engine
// knows of a file being included. Host-independent: the engine's path
// resolution and stat come in as functions (identify_script.h passes the
// engine's).
#pragma once

#include <cstddef>

#include "platform/stat32.h"

namespace lf {

// Keys are at most this long, terminating zero included; longer paths are
// not identified (and so not cached).
constexpr size_t key_buffer_size = 260;
// What a resolver may write, terminating zero included.
constexpr size_t resolve_buffer_size = 4096;

// Resolves `path` (relative to the current directory) into an absolute,
// canonical path in `resolved` (resolve_buffer_size bytes). true on success.
using ResolveFunction = bool (*)(const char* path, char* resolved);

struct ScriptName {
  const char* opened_path;   // the engine's resolved path, or null
  const char* filename;      // the name as written in the include, or null
  const char* include_path;  // the include_path setting, or null
  char separator;            // include_path's element separator
  bool check_mtime;          // the thread's or the shared check switch is on
};

// Fills `key` (key_buffer_size bytes) and, where the rules need it, `stat`.
// Returns 0, or -1 when the script cannot be identified:
// - an opened_path is the key unchanged (stat'ed when checking mtimes);
// - a name relative to include_path (not starting with '.', '/', '\', a
//   drive letter and ':', or two slashes) is searched along it, each
//   candidate "element/name" resolved and stat'ed: the first regular file;
// - any other name is resolved directly (stat'ed when checking mtimes).
// Stat data, where taken, must describe a regular file.
int identify_script_name(const ScriptName& name, ResolveFunction resolve,
                         StatFunction stat, char* key, Stat32* stat_out);

// The opened-path rule without the copy: whether `path` (`length` bytes, no
// zero byte among them) is a key as it stands, stat'ed into `stat_out` when
// `check_mtime` is set (and then a regular file). Inline: every include_once
// of a cached script asks.
inline bool identify_opened_path(const char* path, size_t length, bool check_mtime,
                                 StatFunction stat, Stat32* stat_out) {
  return length < key_buffer_size &&
         (!check_mtime || (stat(path, stat_out) == 0 && is_regular_file(*stat_out)));
}

}  // namespace lf
