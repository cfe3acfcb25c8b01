// Loaded into the program by a test: when the program creates its first
// temporary file, the file named by SHIM_EDIT is first saved over with the
// bytes of SHIM_EDIT_BYTES, in place, as an editor that keeps the file does,
// and given the time of last change SHIM_EDIT_TIME ("seconds nanoseconds")
// if that is set; then it makes the file named by SHIM_MARK. With
// SHIM_REFUSE_TEMPORARY set, every temporary file is refused (EACCES), as in
// a folder where the program may not create files; set to EIO, it fails
// with EIO, as on a failing disk.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "shim_util.h"

namespace {

bool is_temporary(const char* path) {
  const char* name = strrchr(path, '/');
  name = name ? name + 1 : path;
  size_t n = strlen(name);
  return strncmp(name, ".inirefresh-", 12) == 0 && n > 4 &&
         strcmp(name + n - 4, ".tmp") == 0;
}

void edit_once() {
  static std::atomic<bool> edited(false);
  const char* target = getenv("SHIM_EDIT");
  if (!target || edited.exchange(true)) return;
  const char* bytes = getenv("SHIM_EDIT_BYTES");
  int fd = open(target, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = write(fd, bytes, strlen(bytes));
  close(fd);
  long long seconds = 0, nanoseconds = 0;
  const char* time = getenv("SHIM_EDIT_TIME");
  if (time && sscanf(time, "%lld %lld", &seconds, &nanoseconds) == 2) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (utimensat(AT_FDCWD, target, times, 0) != 0) return;
  }
  if (n == static_cast<ssize_t>(strlen(bytes))) mark();
}

// Returns -1 with errno set when the call is answered here.
int before_open(const char* path, int flags) {
  if (!(flags & O_CREAT) || !is_temporary(path)) return 0;
  edit_once();
  const char* refuse = getenv("SHIM_REFUSE_TEMPORARY");
  if (!refuse) return 0;
  errno = strcmp(refuse, "EIO") == 0 ? EIO : EACCES;
  return -1;
}

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static auto real_openat = real<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (before_open(path, flags) < 0) return -1;
  return real_openat(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  static auto real_openat64 =
      real<int (*)(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (before_open(path, flags) < 0) return -1;
  return real_openat64(dir, path, flags, mode);
}
