// The directory tree of the disk cache: 16 directories named by the
// hexadecimal digits below the cache directory, each holding 16 more, and
// clearing the cache files in it. Host-independent.
#pragma once

namespace lf {

// Creates `levels` levels of hash directories below `path` (the cache
// directory, with or without a trailing '/'), mode 0700; the cache directory
// itself is created too when it is missing (its parent must exist).
// Existing directories are left as they are. Paths that do not fit the
// 260-byte path buffer are not created.
void make_cache_dirs(const char* path, int levels);

// Creates the cache directory itself when it is missing (its parent must
// exist), mode 1733: every user may make a tree of its own in it (see
// make_cache_dirs) and pass through to it, none may list it, and only its
// owner may remove or rename a tree (the sticky bit). An existing directory
// is left as it is.
void make_cache_root(const char* path);

// Deletes the cache files below `dir`: in each of its one-digit hash
// directories and each of theirs, the regular files whose names begin with
// "lanternforge-". Links are never followed and nothing outside `dir` is
// touched; a file that cannot be deleted is reported on standard error and
// the walk goes on. Returns the number of files deleted, or -1 when `dir`
// cannot be opened or its paths do not fit the 260-byte path buffer.
int clear_disk_cache(const char* dir);

}  // namespace lf
