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
//   SHIM_REPORT           at exit, the most flushes under way at once, the
//                         number of opens made to fail and the moment of the
//                         stop that the shim brought (CLOCK_MONOTONIC, in
//                         seconds; 0 without one) are written to this file
// Moments chosen on the walk's thread (the main one), which make a run
// take the same road every time:
//   SHIM_STOP_AT_READ     its read number N that returns bytes brings
//                         SIGINT, before it returns
//   SHIM_STOP_WHEN_WAITING  its first wait with a time limit (for room to
//                         read a large file or to hand a rewrite over)
//                         brings SIGINT and times out, the lock that it
//                         waits with held throughout
//   SHIM_SHORT_OPEN       its first open of a file or folder of this name
//                         fails with the error SHIM_SHORT_ERRNO, and returns
//                         only once the line of an updated file has gone to
//                         the standard output since it began: a rewrite
//                         ended meanwhile
//   SHIM_HOLD_FLUSHES     every flush waits first for the moment: the stop
//                         that the shim brings, or the beginning of the open
//                         that it fails (at most a minute)
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>

#include "shim_util.h"

namespace {

std::atomic<int> flushing(0);
std::atomic<int> holding(0);  // temporary files made and not yet gone
std::atomic<int> most_flushing(0);
std::atomic<long> opens_failed(0);
std::atomic<bool> moment_came(false);
std::atomic<bool> updated_line_out(false);
std::atomic<double> stopped_at(0);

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

double monotonic_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits, at most a minute, until `done`: a run that never comes to the
// moment still ends.
void wait_until(const std::atomic<bool>& done) {
  for (int ms = 0; !done.load() && ms < 60000; ++ms) sleep_ms(1);
}

bool on_walk_thread() { return syscall(SYS_gettid) == getpid(); }

// The program's stop, on the calling thread (the walk's, which answers it).
void bring_stop() {
  stopped_at = monotonic_seconds();
  raise(SIGINT);
  moment_came = true;
}

// True, with errno set, when this open is the one to fail.
bool short_open(const char* path) {
  static const char* name = getenv("SHIM_SHORT_OPEN");
  static std::atomic<bool> done(false);
  if (!name || !on_walk_thread()) return false;
  size_t n = strlen(path), m = strlen(name);
  if (n < m || strcmp(path + n - m, name) != 0 ||
      (n > m && path[n - m - 1] != '/') || done.exchange(true))
    return false;
  moment_came = true;
  wait_until(updated_line_out);
  ++opens_failed;
  errno = static_cast<int>(setting("SHIM_SHORT_ERRNO"));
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
  fprintf(f, "%d %ld %.6f\n", most_flushing.load(), opens_failed.load(),
          stopped_at.load());
  fclose(f);
}

}  // namespace

extern "C" int fsync(int fd) {
  static const long ms = setting("SHIM_FLUSH_MS");
  static const bool hold = setting("SHIM_HOLD_FLUSHES") != 0;
  if (hold) wait_until(moment_came);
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
  static const long stop_at = setting("SHIM_STOP_AT_READ");
  static long reads = 0;  // the walk's alone
  if (n > 0 && stop_at > 0 && on_walk_thread() && ++reads == stop_at)
    bring_stop();
  errno = error;
  return n;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t n = real_write(fd, buffer, size);
  int error = errno;
  static const char UPDATED[] = "已更新: ";
  if (fd == 1 && n > 0 &&
      memmem(buffer, static_cast<size_t>(n), UPDATED, strlen(UPDATED)))
    updated_line_out = true;
  errno = error;
  return n;
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond,
                                      pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* until) {
  static const bool stop = setting("SHIM_STOP_WHEN_WAITING") != 0;
  static std::atomic<bool> done(false);
  if (stop && on_walk_thread() && !done.exchange(true)) {
    bring_stop();
    // Timed out at its limit, as the program sees by the clock; nothing
    // that it waits for can change meanwhile: the lock stays held.
    while (clock_nanosleep(clock, TIMER_ABSTIME, until, nullptr) == EINTR) {
    }
    return ETIMEDOUT;
  }
  return real<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                      const struct timespec*)>("pthread_cond_clockwait")(
      cond, mutex, clock, until);
}

#define OPEN_SHIM(name, ...)                                           \
  {                                                                    \
    va_list args;                                                      \
    va_start(args, flags);                                             \
    mode_t mode = mode_of(flags, args);                                \
    va_end(args);                                                      \
    if (flags & O_DIRECTORY) wait_for_folder();                        \
    if (short_open(path) || busy()) return -1;                         \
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
