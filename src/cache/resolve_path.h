// The engine's path resolution for include_once and require_once, taken
// from its own realpath cache when it holds the path. Engine-facing.
//
// An absolute path whose last element is a name is resolved by the engine
// through one lookup of its realpath cache under the whole path, after
// copying and scanning the path; this does that lookup directly (same cache,
// same expiry).
//
// A plain relative name ("Symfony/Component/Foo/autoload.php") is searched
// along include_path element by element as the engine searches it, the
// absolute elements as above. The working directory ('.') is looked at with
// one stat relative to it, where the engine takes getcwd and then a stat of
// the whole path. One difference: for a name that the working directory no
// longer holds, the engine would still take the realpath cache's record of
// it, made while the file was there and kept until realpath_cache_ttl
// passes, and take the deleted path; this goes on to the next element at
// once. Every other path, and a name the working directory
// holds, is left to the engine.
//
// What such a lookup found (or what the engine's resolution of such a path
// entered in that cache) is remembered by the process until the realpath
// cache's record of it would expire, or until clearstatcache(true) empties
// that cache, and the record leaves the realpath cache, so that the process
// keeps one copy of the path: an include of the same path (a literal of a
// stored script, whose hash is known) then costs one lookup in a table of
// the process. The resolved path is handed out as a string of the process
// that the engine never frees and whose hash is known, so that the
// included-files table and the cache's own lookup do not hash it again.
#pragma once

extern "C" {
#include "php.h"
}

#include "cache/directory.h"

namespace lf {

void install_resolve_path();
void remove_resolve_path();

// At request start: frees what was forgotten during the last request (its
// strings were in use until that request ended).
void resolve_path_request_start();

// The resolution of the primary script's path for its open (the caller
// owns the string returned, or null). The server resolved the path just
// before: the resolution the table handed out last in this request is
// taken when it spells these very bytes; else the path is resolved again.
// That string then gives its hash to the next request's string of the same
// path (see resolve_path.cpp).
zend_string* resolve_primary_path(zend_string* filename);

// What the process keeps with each remembered resolution for the open that
// follows it.
// - read_verdict: the serial of the cache entry for whose version of the
//   file (its stamp) the process was found allowed to read it, 0 when none:
//   the caller sets it after a "yes" with a stat that showed the entry's
//   stamp, and gives it again while a stat shows that stamp (the same inode
//   and change time, as the thread's permission memo requires) and the
//   process has the same effective ids.
// - lookup: the cache directory's entry for the path (see LookupMemo).
struct ResolutionMemo {
  uint64_t read_verdict;
  LookupMemo lookup;
};

// The memo of the file named by `resolved`, when `resolved` is a resolution
// the table handed out (the one handed out last, by an include_once's
// resolution or the primary script's just before the open that asks); else
// null. Inline: every open asks. A resolution is forgotten with its memo.
extern const zend_string* handed_out_resolution;
extern ResolutionMemo* handed_out_memo;
inline ResolutionMemo* memo_for(const zend_string* resolved) {
  return resolved == handed_out_resolution ? handed_out_memo : nullptr;
}

// Forgets every remembered "yes": the process's effective ids changed.
void forget_read_verdicts();

}  // namespace lf
