#include "cache/resolve_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

extern "C" {
#include "zend_virtual_cwd.h"
}

#include "cache/engine_strings.h"
#include "cache/include_path_elements.h"

namespace lf {

const zend_string* handed_out_resolution = nullptr;
ResolutionMemo* handed_out_memo = nullptr;

namespace {

zend_string* (*engine_resolve_path)(zend_string*) = nullptr;
zif_handler engine_clearstatcache = nullptr;

// Past this many remembered paths no more are added.
constexpr uint32_t memo_capacity = 8192;

// What a resolution string carries behind its characters: the realpath
// cache record's expiry (seconds, held to 32 bits: a later expiry is cut to
// the last second that fits, and the path is looked up again then), the
// open's memo (see memo_for), and whether the string is its
// key too (most paths an include resolves are already canonical: one string
// then serves as key and resolution). In the string's own allocation, so
// that a remembered path costs one bucket and one or two strings.
struct Resolution {
  ResolutionMemo memo;
  uint32_t expires;
  bool is_key;
};
static_assert(sizeof(Resolution) == 40);

uint32_t expiry_of(time_t expires) {
  if (expires <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(expires) >= UINT32_MAX ? UINT32_MAX
                                                      : static_cast<uint32_t>(expires);
}

struct Memo {
  bool ready = false;
  // Set when the realpath cache was emptied: lookups ignore the table,
  // which is emptied at the next request start.
  bool forgotten = false;
  HashTable table{};  // path -> its resolution (a lasting string), persistent
  // The resolution of the last primary script served, which was its path
  // as given (a table's string lives until the table is emptied), or null.
  const zend_string* primary_path = nullptr;
};

// Constant-initialized: every resolution reads it, with no guard.
constinit Memo memo_state;
Memo& memo() { return memo_state; }

size_t resolution_offset(size_t length) {
  return ZEND_MM_ALIGNED_SIZE(_ZSTR_STRUCT_SIZE(length));
}

Resolution* resolution_of(zend_string* s) {
  return reinterpret_cast<Resolution*>(reinterpret_cast<char*>(s) +
                                       resolution_offset(ZSTR_LEN(s)));
}

// Notes the resolution that resolve_path returns, when it is the table's.
// Nothing is written while nothing was handed out: a thread-safe engine,
// whose threads keep no table, only ever reads null here.
void hand_out(zend_string* resolved) {
  if (resolved == nullptr && handed_out_resolution == nullptr) {
    return;
  }
  handed_out_resolution = resolved;
  handed_out_memo = resolved != nullptr ? &resolution_of(resolved)->memo : nullptr;
}

// Strings that outlive every request: interned (never counted or freed by
// the engine) and persistent, with their hash and room for a Resolution.
zend_string* lasting_string(const char* s, size_t n) {
  auto* str =
      static_cast<zend_string*>(pemalloc(resolution_offset(n) + sizeof(Resolution), 1));
  GC_SET_REFCOUNT(str, 1);
  GC_TYPE_INFO(str) =
      GC_STRING | ((IS_STR_INTERNED | IS_STR_PERSISTENT) << GC_FLAGS_SHIFT);
  ZSTR_H(str) = 0;
  ZSTR_LEN(str) = n;
  std::memcpy(ZSTR_VAL(str), s, n);
  ZSTR_VAL(str)[n] = '\0';
  zend_string_hash_val(str);
  *resolution_of(str) = Resolution{ResolutionMemo{}, 0, false};
  return str;
}

void free_lasting_string(zend_string* s) { pefree(s, 1); }

// A key that is its own resolution is freed with the other keys (see
// memo_empty).
void destroy_resolution(zval* value) {
  auto* resolved = static_cast<zend_string*>(Z_PTR_P(value));
  if (!resolution_of(resolved)->is_key) {
    free_lasting_string(resolved);
  }
}

void memo_start() {
  Memo& m = memo();
  if (!m.ready) {
    zend_hash_init(&m.table, 64, nullptr, destroy_resolution, 1);
    m.ready = true;
  }
}

// A remembered path's key becomes `filename` when that is a shared string
// (a stored script's literal): it lasts longer than the table, and later
// lookups by the literal then match by address instead of by bytes.
[[gnu::always_inline]] inline void key_by(zval* found, zend_string* filename) {
  static_assert(offsetof(Bucket, val) == 0);
  auto* bucket = reinterpret_cast<Bucket*>(found);  // the value heads its bucket
  if (bucket->key == filename || !is_shared_string(filename)) {
    return;
  }
  Resolution* resolution = resolution_of(static_cast<zend_string*>(Z_PTR(bucket->val)));
  if (resolution->is_key) {
    resolution->is_key = false;  // the old key stays, as the resolution only
  } else {
    free_lasting_string(bucket->key);
  }
  bucket->key = filename;
}

// Frees every remembered path; the keys are the table's own copies, or
// shared strings (see key_by).
void memo_empty() {
  Memo& m = memo();
  if (!m.ready) {
    return;
  }
  Bucket* bucket;
  std::vector<zend_string*> keys;
  ZEND_HASH_MAP_FOREACH_BUCKET(&m.table, bucket) { keys.push_back(bucket->key); }
  ZEND_HASH_FOREACH_END();
  zend_hash_clean(&m.table);
  for (zend_string* key : keys) {
    if (!is_shared_string(key)) {
      free_lasting_string(key);
    }
  }
  m.forgotten = false;
  m.primary_path = nullptr;
  hand_out(nullptr);
}

// Whether the path's last element is a name: not empty (a trailing
// separator), "." or "..".
bool ends_in_a_name(const char* s, size_t n) {
  size_t start = n;
  while (start > 0 && s[start - 1] != '/') {
    --start;
  }
  const char* last = s + start;
  const size_t last_length = n - start;
  return last_length > 0 && !(last_length == 1 && last[0] == '.') &&
         !(last_length == 2 && last[0] == '.' && last[1] == '.');
}

// Whether the engine would look the whole path up in its realpath cache
// first: absolute, no zero byte, shorter than a path buffer, and ending in
// a name.
bool looked_up_whole(const zend_string* path) {
  const char* s = ZSTR_VAL(path);
  const size_t n = ZSTR_LEN(path);
  return n >= 2 && n < MAXPATHLEN - 1 && s[0] == '/' &&
         std::memchr(s, '\0', n) == nullptr && ends_in_a_name(s, n);
}

// The remembered resolution, or null when nothing was remembered.
zend_string* remember(zend_string* filename, const realpath_cache_bucket* bucket) {
  Memo& m = memo();
  if (!m.ready || m.forgotten || zend_hash_num_elements(&m.table) >= memo_capacity) {
    return nullptr;
  }
  // A shared string is its own lasting key (see key_by), but has no room
  // for a resolution behind it.
  const bool shared_key = is_shared_string(filename);
  zend_string* key =
      shared_key ? filename : lasting_string(ZSTR_VAL(filename), ZSTR_LEN(filename));
  const bool is_key =
      !shared_key && bucket->realpath_len == ZSTR_LEN(filename) &&
      std::memcmp(bucket->realpath, ZSTR_VAL(filename), ZSTR_LEN(filename)) == 0;
  zend_string* resolved =
      is_key ? key : lasting_string(bucket->realpath, bucket->realpath_len);
  *resolution_of(resolved) = Resolution{ResolutionMemo{}, expiry_of(bucket->expires), is_key};
  if (zend_hash_add_ptr(&m.table, key, resolved) == nullptr) {
    if (!is_key) {
      free_lasting_string(resolved);
    }
    if (!shared_key) {
      free_lasting_string(key);
    }
    return nullptr;
  }
  return resolved;
}

// Remembers the realpath cache's record of `filename` and takes it out of
// that cache, which would otherwise keep a second copy of the path as long
// as the memo: the table answers every later include of the path until the
// record would have expired (an engine lookup of the path in the meantime
// resolves it again). The remembered resolution, handed out; or null, with
// the record left in place, when nothing was remembered.
zend_string* remember_instead(zend_string* filename,
                              const realpath_cache_bucket* bucket) {
  zend_string* resolved = remember(filename, bucket);
  if (resolved != nullptr) {
    realpath_cache_del(ZSTR_VAL(filename), ZSTR_LEN(filename));
    hand_out(resolved);
  }
  return resolved;
}

// The resolution of a name the engine resolves as it stands (an absolute
// path, or one it does not search include_path for).
// Inline: the path of almost every resolution.
[[gnu::always_inline]] inline zend_string* resolve_named(zend_string* filename,
                                                         time_t now) {
  Memo& m = memo();
  if (m.ready && !m.forgotten) {
    // A stored script's literal has its hash already.
    if (zval* found = zend_hash_find(&m.table, filename)) {
      auto* resolved = static_cast<zend_string*>(Z_PTR_P(found));
      if (static_cast<time_t>(resolution_of(resolved)->expires) >= now) {
        key_by(found, filename);
        hand_out(resolved);
        return resolved;
      }
      // Its string may be in use by this request: the table is emptied at
      // the next request start, and filled again from the realpath cache.
      m.forgotten = true;
    }
  }
  if (!looked_up_whole(filename)) {
    hand_out(nullptr);
    return engine_resolve_path(filename);
  }
  const realpath_cache_bucket* bucket =
      realpath_cache_lookup(ZSTR_VAL(filename), ZSTR_LEN(filename), now);
  if (bucket != nullptr && !bucket->is_dir) {
    if (zend_string* resolved = remember_instead(filename, bucket)) {
      return resolved;
    }
    hand_out(nullptr);
    return zend_string_init(bucket->realpath, bucket->realpath_len, 0);
  }
  hand_out(nullptr);
  zend_string* resolved = engine_resolve_path(filename);
  if (bucket != nullptr || resolved == nullptr || !memo().ready || memo().forgotten) {
    return resolved;
  }
  // The engine's resolution has just entered the path in its realpath cache.
  bucket = realpath_cache_lookup(ZSTR_VAL(filename), ZSTR_LEN(filename), now);
  if (bucket != nullptr && !bucket->is_dir &&
      bucket->realpath_len == ZSTR_LEN(resolved) &&
      std::memcmp(bucket->realpath, ZSTR_VAL(resolved), ZSTR_LEN(resolved)) == 0) {
    if (zend_string* remembered = remember_instead(filename, bucket)) {
      zend_string_release(resolved);
      return remembered;
    }
  }
  return resolved;
}

// Whether the engine looks for `name` along include_path, as a name this
// resolves element by element (see resolve_along_include_path): not
// absolute, not beginning with "./" or "../", no ':' (so no wrapper's
// scheme), no zero byte, and ending in a name.
[[gnu::noinline]] bool searched_along_include_path(const zend_string* name) {
  const char* s = ZSTR_VAL(name);
  const size_t n = ZSTR_LEN(name);
  if (n == 0 || n > MAXPATHLEN - 2 || s[0] == '/' ||
      (s[0] == '.' && (s[1] == '/' || (s[1] == '.' && s[2] == '/'))) ||
      std::memchr(s, ':', n) != nullptr || std::memchr(s, '\0', n) != nullptr) {
    return false;
  }
  const char* include_path = PG(include_path);
  return ends_in_a_name(s, n) && include_path != nullptr && include_path[0] != '\0';
}

// Whether the working directory holds nothing under `name`: the stat the
// engine takes of the working directory's path followed by "/./" and the
// name fails for the same reasons (the kernel walks from the same
// directory), without the path or the getcwd it is made from.
bool absent_from_working_directory(const zend_string* name) {
  struct stat st;
  return fstatat(AT_FDCWD, ZSTR_VAL(name), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
}

zend_string* resolved_by_the_engine(zend_string* name) {
  hand_out(nullptr);
  return engine_resolve_path(name);
}

// `directory` (a path, without its last '/'), '/' and `name`, resolved as
// the engine resolves that path.
zend_string* resolve_in(std::string_view directory, zend_string* name, time_t now) {
  const size_t length = directory.size() + 1 + ZSTR_LEN(name);
  zend_string* candidate = zend_string_alloc(length, 0);
  std::memcpy(ZSTR_VAL(candidate), directory.data(), directory.size());
  ZSTR_VAL(candidate)[directory.size()] = '/';
  std::memcpy(ZSTR_VAL(candidate) + directory.size() + 1, ZSTR_VAL(name),
              ZSTR_LEN(name) + 1);
  zend_string* resolved = resolve_named(candidate, now);
  zend_string_release(candidate);
  return resolved;
}

// The engine's last try for a name that no include_path element holds:
// beside the executing script, when one runs.
zend_string* resolve_beside_executing_script(zend_string* name, time_t now) {
  zend_string* script = zend_is_executing() ? zend_get_executed_filename_ex() : nullptr;
  if (script == nullptr) {
    hand_out(nullptr);
    return nullptr;
  }
  const std::string_view path(ZSTR_VAL(script), ZSTR_LEN(script));
  // A wrapper's path, or a name without a directory: left to the engine.
  if (path.empty() || path[0] != '/') {
    return resolved_by_the_engine(name);
  }
  const size_t slash = path.rfind('/');
  // The engine tries nothing beside a script in '/', nor a path too long.
  if (slash == 0 || slash + 1 + ZSTR_LEN(name) + 1 >= MAXPATHLEN) {
    hand_out(nullptr);
    return nullptr;
  }
  return resolve_in(path.substr(0, slash), name, now);
}

// The engine's search of include_path for `name`, element by element: the
// working directory ('.') by a stat relative to it, an absolute element by
// the resolution of its path followed by '/' and the name, which the
// process's remembered resolutions and the realpath cache answer, and then
// the directory of the executing script, as an absolute element. Any other
// element, and a name present in the working directory, are left to the
// engine's own search, which tries every element again.
[[gnu::noinline]] zend_string* resolve_along_include_path(zend_string* name, time_t now) {
  IncludePathReader reader(PG(include_path));
  IncludePathElement element;
  bool working_directory_checked = false;
  while (reader.next(&element)) {
    switch (element.kind) {
      case IncludePathElementKind::current_directory:
        if (!working_directory_checked) {
          if (!absent_from_working_directory(name)) {
            return resolved_by_the_engine(name);
          }
          working_directory_checked = true;
        }
        continue;
      case IncludePathElementKind::absolute: {
        if (element.text.size() + 1 + ZSTR_LEN(name) + 1 >= MAXPATHLEN) {
          return resolved_by_the_engine(name);
        }
        if (zend_string* resolved = resolve_in(element.text, name, now)) {
          return resolved;
        }
        continue;
      }
      case IncludePathElementKind::other:
        return resolved_by_the_engine(name);
    }
  }
  return resolve_beside_executing_script(name, now);
}

// Inline: both hooks below are this.
[[gnu::always_inline]] inline zend_string* resolve_path_now(zend_string* filename) {
  const time_t now = std::time(nullptr);
  // The process's working directory is the engine's only where threads keep
  // no working directories of their own (and the table is kept).
  if (ZSTR_VAL(filename)[0] != '/' && memo().ready &&
      searched_along_include_path(filename)) {
    return resolve_along_include_path(filename, now);
  }
  return resolve_named(filename, now);
}

// Not inlined: resolve_path_before_execution's own path stays short.
[[gnu::noinline]] zend_string* resolve_path(zend_string* filename) {
  return resolve_path_now(filename);
}

// The resolution hook from request start until the script runs, when the
// server resolves the primary script's path: the server makes a new string
// of that path for every request, with no hash yet. When it spells the last
// primary script's resolution, that resolution is the answer while its
// record lasts; else the string gets that resolution's hash (the same
// function of the same bytes) instead of having it computed again. Once a
// script runs, the hook is resolve_path again: includes pay nothing for this.
zend_string* resolve_path_before_execution(zend_string* filename);

// Puts resolve_path back as the hook, while the hook is still ours.
void end_primary_resolution() {
  if (zend_resolve_path == resolve_path_before_execution) {
    zend_resolve_path = resolve_path;
  }
}

zend_string* resolve_path_before_execution(zend_string* filename) {
  if (EG(current_execute_data) != nullptr) {
    end_primary_resolution();
    return resolve_path(filename);
  }
  const zend_string* last = memo_state.primary_path;
  if (last != nullptr && ZSTR_LEN(last) == ZSTR_LEN(filename) &&
      std::memcmp(ZSTR_VAL(last), ZSTR_VAL(filename), ZSTR_LEN(filename)) == 0) {
    // The table answered these bytes with `last` (see resolve_primary_path)
    // and keeps it until it is emptied, which forgets primary_path too:
    // while its record has not expired, the table's lookup would hand out
    // `last` again.
    auto* resolved = const_cast<zend_string*>(last);
    if (!memo_state.forgotten &&
        static_cast<time_t>(resolution_of(resolved)->expires) >= std::time(nullptr)) {
      hand_out(resolved);
      return resolved;
    }
    ZSTR_H(filename) = ZSTR_H(last);
  }
  return resolve_path(filename);
}

// clearstatcache(true) empties the realpath cache; what was remembered from
// it is forgotten with it.
ZEND_NAMED_FUNCTION(clearstatcache_and_forget) {
  engine_clearstatcache(execute_data, return_value);
  if (ZEND_NUM_ARGS() >= 1 && zend_is_true(ZEND_CALL_ARG(execute_data, 1))) {
    memo().forgotten = true;
  }
}

}  // namespace

void install_resolve_path() {
  if (engine_resolve_path == nullptr && zend_resolve_path != nullptr) {
    engine_resolve_path = zend_resolve_path;
    zend_resolve_path = resolve_path;
  }
  auto* f = static_cast<zend_function*>(zend_hash_str_find_ptr(
      CG(function_table), "clearstatcache", sizeof("clearstatcache") - 1));
#ifndef ZTS
  // The table is the process's; a thread-safe engine resolves without it.
  if (f != nullptr && f->type == ZEND_INTERNAL_FUNCTION &&
      engine_clearstatcache == nullptr) {
    engine_clearstatcache = f->internal_function.handler;
    f->internal_function.handler = clearstatcache_and_forget;
    memo_start();
  }
#else
  (void)f;
#endif
}

void remove_resolve_path() {
  if (engine_resolve_path != nullptr) {
    zend_resolve_path = engine_resolve_path;
    engine_resolve_path = nullptr;
  }
  if (engine_clearstatcache != nullptr) {
    auto* f = static_cast<zend_function*>(zend_hash_str_find_ptr(
        CG(function_table), "clearstatcache", sizeof("clearstatcache") - 1));
    if (f != nullptr) {
      f->internal_function.handler = engine_clearstatcache;
    }
    engine_clearstatcache = nullptr;
  }
  Memo& m = memo();
  if (m.ready) {
    memo_empty();
    zend_hash_destroy(&m.table);
    m.ready = false;
  }
}

void resolve_path_request_start() {
  if (memo().forgotten) {
    memo_empty();
  }
  hand_out(nullptr);  // what was handed out is this request's
  if (memo_state.primary_path != nullptr && zend_resolve_path == resolve_path) {
    zend_resolve_path = resolve_path_before_execution;
  }
}

zend_string* resolve_primary_path(zend_string* filename) {
  end_primary_resolution();  // the primary script's resolution is done
  // The server resolved the path just before it asked for the open. When
  // the table handed out a resolution in this request that spells this very
  // path, that is the answer: a resolved path resolves to itself. The
  // table's strings live until the table is emptied, which hands out anew.
  const zend_string* last = handed_out_resolution;
  if (last != nullptr && !memo_state.forgotten &&
      zend_string_equal_content(const_cast<zend_string*>(last), filename)) {
    memo_state.primary_path = last;
    // A lasting string: the engine neither counts nor frees it.
    return const_cast<zend_string*>(last);
  }
  zend_string* resolved = zend_resolve_path(filename);
  if (resolved != nullptr && resolved == handed_out_resolution &&
      zend_string_equal_content(resolved, filename)) {
    memo_state.primary_path = resolved;
  }
  return resolved;
}

void forget_read_verdicts() {
  Memo& m = memo();
  if (!m.ready) {
    return;
  }
  zval* value;
  ZEND_HASH_MAP_FOREACH_VAL(&m.table, value) {
    resolution_of(static_cast<zend_string*>(Z_PTR_P(value)))->memo.read_verdict = 0;
  }
  ZEND_HASH_FOREACH_END();
}

}  // namespace lf
