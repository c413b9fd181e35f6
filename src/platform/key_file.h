// The server's secret key file: read at module start-up, made on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lf::platform {

// Reads the key in `path` into `out` (at most `capacity` bytes), making the
// file first when there is none: `fresh_length` random bytes, mode 0600,
// published whole under its name (two servers starting at once read the
// same key). The file is used only when it is a regular file (never a
// link) owned by the calling user, that nobody else may read or write,
// holding 16 to `capacity` bytes, in a directory owned by the user or root
// that nobody else may write to (unless its sticky bit keeps them from
// renaming what they do not own). Returns the key's length, or 0 with the
// reason in *error.
size_t read_or_make_key_file(const char* path, uint8_t* out, size_t capacity,
                             size_t fresh_length, std::string* error);

}  // namespace lf::platform
