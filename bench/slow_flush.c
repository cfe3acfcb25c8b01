/* Loaded into the tool with LD_PRELOAD: every fsync and fdatasync does the
 * real flush and then waits until 5 ms have passed since the call began, as
 * on a hard disk. Each call waits on its own clock, so calls from several
 * threads overlap as they would on a disk with a queue.
 *
 * If FLUSH_COUNT names a file, each process that loads the shim adds a line
 * to it at exit with its number of flush calls: the benchmark checks that the
 * shim took effect in the tool. (The processes that start the tool, nice and
 * measure, load it too, and add a 0.) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define FLUSH_NS 5000000L

typedef int flush_function(int);

static unsigned long calls;

static flush_function* real(flush_function** slot, const char* name) {
  flush_function* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!f) {
    /* Every thread that races here finds the same function. */
    f = (flush_function*)dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  return f;
}

static int slow(flush_function** slot, const char* name, int fd) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED);
  int result = real(slot, name)(fd);
  int error = errno;
  until.tv_nsec += FLUSH_NS;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) ==
         EINTR) {
  }
  errno = error;
  return result;
}

int fsync(int fd) {
  static flush_function* f;
  return slow(&f, "fsync", fd);
}

int fdatasync(int fd) {
  static flush_function* f;
  return slow(&f, "fdatasync", fd);
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("FLUSH_COUNT");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%lu\n", __atomic_load_n(&calls, __ATOMIC_RELAXED));
  close(fd);
}
