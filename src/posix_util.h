// What the POSIX layer (platform_posix.cc) and its rewrite (posix_rewrite.cc)
// share: system errors, descriptors, whole writes, what a status tells.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform.h"
#include "reasons.h"
#include "rewrite_primitives.h"

// The system's text of `error`.
std::string system_message(int error);

// Lack of a resource that other work of the run may hold too.
bool is_shortage(int error);

// Sets the reason of a failure of the system. Returns what became of the
// rewrite, for the caller to return: a lack of a resource may pass.
rewrite_status failed(std::string* reason, const char* what, int error,
                      const std::string& path);

// An open descriptor, closed when the guard goes unless released.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes all of `data` at `offset`, or fails with errno set.
bool write_all_at(int fd, const char* data, size_t size, off_t offset);
// Writes all of `data` at the descriptor's position.
bool write_all(int fd, const char* data, size_t size);

// What something that is not a regular file is, from its mode.
file_kind kind_of_file(mode_t mode);

// What a status tells of a file, as the update keeps it.
file_id id_from(const struct stat& st);
