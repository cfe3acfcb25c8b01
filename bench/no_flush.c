/* Loaded into the tool with LD_PRELOAD: every flush to the disk returns at
 * once, without flushing. The tool's run then costs what writing the files
 * costs without durability, the lower bound of a first run.
 *
 * If FLUSH_COUNT names a file, each process that loads the shim adds a line
 * to it at exit with its number of flush calls: the benchmark checks that the
 * shim took effect in the tool. (The processes that start the tool, nice and
 * measure, load it too, and add a 0.) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long calls;

static void count(void) { __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED); }

int fsync(int fd) {
  (void)fd;
  count();
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  count();
  return 0;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes,
                    unsigned int flags) {
  (void)fd, (void)offset, (void)nbytes, (void)flags;
  count();
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  count();
  return 0;
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("FLUSH_COUNT");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%lu\n", __atomic_load_n(&calls, __ATOMIC_RELAXED));
  close(fd);
}
