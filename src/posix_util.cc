#include "posix_util.h"

#include <errno.h>
#include <string.h>

#include <mutex>

// strerror may share its buffer between threads: the rewrites run on several.
std::string system_message(int error) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  return strerror(error);
}

bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOSPC ||
         error == EDQUOT || error == ENOMEM;
}

// Each failure of a rewrite is told a shortage or not here, in the steps of
// posix_rewrite.cc and in the sequence of replace_file.cc.
bool short_of_resource(system_error error) {
  return is_shortage(static_cast<int>(error));
}

rewrite_status failed(std::string* reason, const char* what, int error,
                      const std::string& path) {
  *reason = failure_reason(what, system_message(error), path);
  return short_of_resource(static_cast<system_error>(error)) ? REWRITE_SHORT
                                                             : REWRITE_FAILED;
}

bool write_all_at(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // nothing more fits: never loop on it
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

file_kind kind_of_file(mode_t mode) {
  if (S_ISREG(mode)) return KIND_REGULAR;
  if (S_ISDIR(mode)) return KIND_FOLDER;
  if (S_ISFIFO(mode)) return KIND_FIFO;
  if (S_ISSOCK(mode)) return KIND_SOCKET;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return KIND_DEVICE;
  return KIND_OTHER;
}

// What a status tells of a file, as the update keeps it.
file_id id_from(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& changed = st.st_mtimespec;
#else
  const struct timespec& changed = st.st_mtim;
#endif
  return {static_cast<uint64_t>(st.st_dev),
          {static_cast<uint64_t>(st.st_ino), 0},
          static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(changed.tv_sec) * 1000000000u +
              static_cast<uint64_t>(changed.tv_nsec)};
}
