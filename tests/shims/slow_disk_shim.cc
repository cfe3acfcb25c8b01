// Loaded into the program by a test: a slow disk that the rewrites in
// flight keep busy. Each setting is an environment variable:
//   SHIM_FLUSH_MS         every fsync takes this long (after the real one)
//   SHIM_READ_MS_PER_MIB  every read takes this long for each MiB it returns
//   SHIM_BUSY_ERRNO       while a rewrite holds its temporary file (from its
//                         creation to its rename or removal) or a flush is
//                         under way, every open of a file or folder fails
//                         with this error (EMFILE, ENOSPC: what the rewrites
//                         in flight hold runs short)
//   SHIM_FOLDER_OPEN_MS   every open of a folder waits this long first (so
//                         that a rewrite just handed over has begun)
//   SHIM_REPORT           at exit, the most flushes under way at once and
//                         the number of opens made to fail are written to
//                         this file
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "shim_util.h"

namespace {

std::atomic<int> flushing(0);
std::atomic<int> holding(0);  // temporary files made and not yet gone
std::atomic<int> most_flushing(0);
std::atomic<long> opens_failed(0);

long setting(const char* name) {
  const char* v = getenv(name);
  return v ? atol(v) : 0;
}

void sleep_ms(double ms) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec =
      static_cast<long>((ms - static_cast<double>(t.tv_sec) * 1000.0) * 1e6);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// True, with errno set, when this open is to fail.
bool busy() {
  static const long error = setting("SHIM_BUSY_ERRNO");
  if (error == 0 || (flushing.load() == 0 && holding.load() == 0)) return false;
  ++opens_failed;
  errno = static_cast<int>(error);
  return true;
}

void wait_for_folder() {
  static const long ms = setting("SHIM_FOLDER_OPEN_MS");
  if (ms > 0) sleep_ms(static_cast<double>(ms));
}

bool is_temporary(const char* path) {
  return strstr(path, ".inirefresh-") != nullptr;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

__attribute__((destructor)) void report() {
  const char* path = getenv("SHIM_REPORT");
  if (!path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  fprintf(f, "%d %ld\n", most_flushing.load(), opens_failed.load());
  fclose(f);
}

}  // namespace

extern "C" int fsync(int fd) {
  static const long ms = setting("SHIM_FLUSH_MS");
  int now = ++flushing;
  for (int most = most_flushing.load();
       now > most && !most_flushing.compare_exchange_weak(most, now);) {
  }
  int result = real<int (*)(int)>("fsync")(fd);
  int error = errno;
  sleep_ms(static_cast<double>(ms));
  --flushing;
  errno = error;
  return result;
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const long ms_per_mib = setting("SHIM_READ_MS_PER_MIB");
  static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
  ssize_t n = real_read(fd, buffer, size);
  int error = errno;
  if (n > 0 && ms_per_mib > 0)
    sleep_ms(static_cast<double>(n) * static_cast<double>(ms_per_mib) /
             (1 << 20));
  errno = error;
  return n;
}

#define OPEN_SHIM(name, ...)                                           \
  {                                                                    \
    va_list args;                                                      \
    va_start(args, flags);                                             \
    mode_t mode = mode_of(flags, args);                                \
    va_end(args);                                                      \
    if (flags & O_DIRECTORY) wait_for_folder();                        \
    if (busy()) return -1;                                             \
    int fd = real<decltype(&name)>(#name)(__VA_ARGS__, flags, mode);   \
    if (fd >= 0 && (flags & O_CREAT) && is_temporary(path)) ++holding; \
    return fd;                                                         \
  }

// clang-format off
extern "C" int open(const char* path, int flags, ...) OPEN_SHIM(open, path)
extern "C" int open64(const char* path, int flags, ...)
    OPEN_SHIM(open64, path)
extern "C" int openat(int dir, const char* path, int flags, ...)
    OPEN_SHIM(openat, dir, path)
extern "C" int openat64(int dir, const char* path, int flags, ...)
    OPEN_SHIM(openat64, dir, path)
// clang-format on

    extern "C" int renameat(int from_dir, const char* from, int to_dir,
                            const char* to) {
  int result = real<int (*)(int, const char*, int, const char*)>("renameat")(
      from_dir, from, to_dir, to);
  if (result == 0 && is_temporary(from)) --holding;
  return result;
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  int result =
      real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
  if (result == 0 && is_temporary(path)) --holding;
  return result;
}
