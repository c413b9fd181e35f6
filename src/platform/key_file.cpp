/*
 * Reads a secret key from a file, making the file with random bytes when it does not exist. The
 * directory is checked first, then the file is opened, and its type, owner, mode and size are
 * checked on the open descriptor before the key is read. A result of 0 means failure, with the
 * reason in the error string.
 */
#include "platform/key_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lf::platform {
namespace {

constexpr size_t min_key_length = 16;

// Reads errno, so it has to run before another call can change it.
std::string because(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Up to 256 bytes come whole and uninterrupted once the kernel's pool is
// ready (getrandom(2)).
bool fill_random(uint8_t* out, size_t length) {
  return length <= 256 && getrandom(out, length, 0) == static_cast<ssize_t>(length);
}

// "key" gives ".", "/key" gives "/" and "a/b/key" gives "a/b".
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    return ".";
  }
  return slash == path ? "/" : std::string(path, slash);
}

// Nobody but its owner (this user or root) can put another file under a
// name in it.
std::string check_directory(const std::string& directory) {
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) {
    return because(("its directory " + directory).c_str());
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return "its directory " + directory + " belongs to another user";
  }
  // With the sticky bit, as in mode 1777, users cannot rename or remove files of others, so a
  // directory open to writing is accepted.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "others may write to its directory " + directory;
  }
  return "";
}

// Makes the file under a temporary name and links it into place, so that a
// reader never sees it half written; EEXIST when another process was first.
bool make_key_file(const char* path, size_t length, std::string* error) {
  uint8_t key[64];
  if (length > sizeof key || !fill_random(key, length)) {
    *error = because("no random bytes");
    return false;
  }
  const std::string draft = std::string(path) + "." + std::to_string(getpid()) + ".new";
  // A draft left by an earlier process with the same pid would make O_EXCL fail.
  unlink(draft.c_str());
  const int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = because("cannot be created");
    return false;
  }
  // Synced before the link, so that the final name does not appear before the key's bytes are
  // flushed.
  const bool written = write(fd, key, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
  close(fd);
  // Unlike a plain memset, this is not optimised away although the key is not used again.
  explicit_bzero(key, sizeof key);
  // link never replaces an existing file, so with two processes racing, the loser's EEXIST counts
  // as success and both use the winner's key.
  bool linked = false;
  if (!written) {
    *error = because("cannot be written");
  } else if (link(draft.c_str(), path) == 0 || errno == EEXIST) {
    linked = true;
  } else {
    *error = because("cannot be created");
  }
  unlink(draft.c_str());
  return linked;
}

}  // namespace

// A fresh_length below 16 or above capacity still makes a file, which the size check then refuses;
// above 64 none is made.
size_t read_or_make_key_file(const char* path, uint8_t* out, size_t capacity,
                             size_t fresh_length, std::string* error) {
  *error = check_directory(directory_of(path));
  if (!error->empty()) {
    return 0;
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // check then refuses it.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    if (!make_key_file(path, fresh_length, error)) {
      return 0;
    }
    // Read back from the path, since the key there may be another process's.
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    *error = errno == ELOOP ? std::string("it is a symbolic link") : because("cannot be opened");
    return 0;
  }
  struct stat st;
  size_t length = 0;
  if (fstat(fd, &st) != 0) {
    *error = because("cannot be read");
  } else if (!S_ISREG(st.st_mode)) {
    *error = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    *error = "it belongs to another user";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = "others may read or write it (it must be mode 0600)";
  } else if (st.st_size < static_cast<off_t>(min_key_length) ||
             st.st_size > static_cast<off_t>(capacity)) {
    *error = "it holds " + std::to_string(st.st_size) + " bytes, not " +
             std::to_string(min_key_length) + " to " + std::to_string(capacity);
  } else if (read(fd, out, static_cast<size_t>(st.st_size)) != st.st_size) {
    *error = because("cannot be read");
  } else {
    length = static_cast<size_t>(st.st_size);
  }
  close(fd);
  return length;
}

}  // namespace lf::platform
